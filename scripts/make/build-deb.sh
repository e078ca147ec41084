#!/usr/bin/env bash
# Builds the Debian package from the files of this checkout (tracked ones and
# new ones not ignored, so uncommitted changes count) in a copy under OUT
# (default build-deb), then checks it with lintian, which fails the build on
# an error. Prints the path of the .deb on its last line.
#
#   scripts/make/build-deb.sh [--if-stale] [--arch=arm64] [OUT]
#
# With --if-stale the .deb already in OUT is kept when it was built from the
# same list of files and no file of the checkout is newer than it; otherwise
# (and always without the flag) it is built anew. With --arch=arm64 the
# package is for arm64 (OUT defaults to build-deb-arm64), cross-built with
# Debian's cross compiler against Debian's arm64 libraries, which
# scripts/make/arm64-sysroot.sh unpacks under OUT/arm64 rather than into the
# host's dpkg; dpkg-buildpackage's check of the build dependencies is left
# out, since it would look for them in the host's dpkg.
set -euo pipefail
tag="make deb"
usage_lines=7,7
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$source_dir"
if_stale=
arch=
out=
for arg in "$@"; do
  case $arg in
  --if-stale) if_stale=1 ;;
  --arch=arm64) arch=arm64 ;;
  -*) unknown_argument "$arg" ;;
  *) out=$arg ;;
  esac
done
out=$(realpath -m "${out:-build-deb${arch:+-$arch}}")
jobs=${JOBS:-$(nproc)}

# The checkout's files that go into the package's sources, one a line.
sources() {
  checkout_files
}

# The sources' list, by which a removed or added file makes the .deb stale.
listing=$(sources | sha256sum | cut -d' ' -f1)
if [ -n "$if_stale" ]; then
  deb=$(find "$out" -maxdepth 1 -name 'container-api_*.deb' -print -quit 2>/dev/null || true)
  if [ -n "$deb" ] && [ "$(cat "$out/sources.sha256" 2>/dev/null)" = "$listing" ]; then
    newer=
    while IFS= read -r f; do
      if [ "$f" -nt "$deb" ]; then newer=$f; break; fi
    done < <(sources)
    if [ -z "$newer" ]; then
      say "$deb is newer than every source; kept"
      printf '%s\n' "$deb"
      exit 0
    fi
    say "$newer is newer than $deb; building anew"
  fi
fi

scripts/install/deb-deps.sh
rm -rf "$out"
mkdir -p "$out/src"
sources | tr '\n' '\0' | tar --null -T - -cf - | tar -C "$out/src" -xf -

build_options=()
deb_build_options="parallel=$jobs"
if [ -n "$arch" ]; then
  scripts/install/cross-deps.sh
  scripts/make/arm64-sysroot.sh "$out/arm64"
  # The compilers named, as dpkg-architecture wants them for the host
  # architecture; nocheck, as the package runs no tests in its build.
  export ARM64_SYSROOT=$out/arm64/sysroot ARM64_PACKAGES=$out/arm64/debs \
    CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++
  build_options=(-a "$arch" -d)
  deb_build_options+=" nocheck"
fi
started=$(date +%s)
(cd "$out/src" && DEB_BUILD_OPTIONS="$deb_build_options ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc "${build_options[@]}") >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; fail "dpkg-buildpackage failed (see $out/build.log)"; }
say "built in $(($(date +%s) - started)) s"

changes=$(ls "$out"/container-api_*.changes)
# Errors fail the build; warnings and notes are shown. As root, lintian warns
# about running as root, a line about lintian itself and not about the
# package, so --allow-root leaves it out.
allow_root=()
[ "$(id -u)" -ne 0 ] || allow_root=(--allow-root)
if ! lintian "${allow_root[@]}" --fail-on error --info "$changes" >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  fail "lintian found errors"
fi
if [ -s "$out/lintian.log" ]; then
  say "lintian says about the package:"
  sed 's/^/  /' "$out/lintian.log" >&2
fi
echo "$listing" >"$out/sources.sha256"
printf '%s\n' "$out"/container-api_*.deb
