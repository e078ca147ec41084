#!/usr/bin/env bash
# The arm64 package checked against the host's: both built from this
# checkout by scripts/make/build-deb.sh, which fails on an error of
# lintian's, and each kept while no source is newer than it.
#
#   arm64_deb_check.sh WORKDIR HOST_DEB_DIR
#
# The arm64 one says arm64 and holds an AArch64 program; apart from that and
# its size it is the host's package: the same control fields (so the same
# library packages in its dependencies, which dpkg takes for arm64 ones),
# the same files with the same modes and owners, the same contents but the
# program's, and the same maintainer scripts.
set -euo pipefail

: "${SOURCE_DIR:?}"
# shellcheck source=scripts/lib/test-checks.sh
. "$SOURCE_DIR/scripts/lib/test-checks.sh"
[ $# -eq 2 ] || { echo "usage: $0 WORKDIR HOST_DEB_DIR" >&2; exit 2; }
work=$(realpath -m "$1")
host_dir=$(realpath -m "$2")
mkdir -p "$work"
build=$SOURCE_DIR/scripts/make/build-deb.sh

# Builds one package (the arguments of build-deb.sh) and prints its path.
package() {
  local log=$work/build-deb-$1.log
  shift
  "$build" --if-stale "$@" 2>"$log" | tail -n 1 || { cat "$log" >&2; return 1; }
}
arm64=$(package arm64 --arch=arm64 "$work/arm64")
host=$(package host "$host_dir")
echo "the arm64 package: $arm64"
echo "the host's package: $host"

check "the architecture" "$(dpkg-deb -f "$arm64" Architecture)" arm64
# The ELF header's machine (e_machine, at byte 18, little-endian): 183 is AArch64.
machine() {
  dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/bin/container-api | od -An -tu2 -j18 -N2 | tr -d ' '
}
check "the program's ELF machine" "$(machine "$arm64")" 183

fields() {
  dpkg-deb -f "$1" | grep -vE '^(Architecture|Installed-Size):'
}
check "the control fields but the architecture and the size" "$(fields "$arm64")" "$(fields "$host")"
listing() {
  dpkg-deb -c "$1" | awk '{ $3 = $4 = $5 = ""; print }'
}
check "the files, their modes and owners" "$(listing "$arm64")" "$(listing "$host")"

# The control members, unpacked, with the checksums of every file but the program.
for name in arm64 host; do
  rm -rf "$work/control-$name"
  dpkg-deb -e "${!name}" "$work/control-$name"
  sed -i '/ usr\/bin\/container-api$/d' "$work/control-$name/md5sums"
  rm "$work/control-$name/control"
done
check "the maintainer scripts, conffiles and the other files' checksums" \
  "$(diff -r "$work/control-arm64" "$work/control-host" 2>&1 || true)" ""

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "arm64 package: all checks passed"
