#!/bin/sh
# What `cmake --install` puts under a prefix, as the Debian package gets it:
# the binary, the files it serves, the man page, and the service unit with
# the prefix's paths beside the socket unit, both in the unit folder.
#   install_check.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 source=$2
work=$(mktemp -d)
# The install writes its list of files over the build's own, which names
# what a real install put in place for its removal: it is put back.
manifest=$build/install_manifest.txt
if [ -e "$manifest" ]; then cp -p "$manifest" "$work.manifest"; fi
restore() {
  if [ -e "$work.manifest" ]; then mv "$work.manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
prefix=/opt/container-api
DESTDIR=$work cmake --install "$build" --prefix "$prefix" >"$work/said" 2>&1 ||
  { cat "$work/said" >&2; exit 1; }
failures=0
want() {
  [ -e "$work$prefix/$1" ] || { echo "FAILED: cmake --install left no $prefix/$1" >&2; failures=$((failures + 1)); }
}
want bin/container-api
want share/container-api/public/index.html
want share/man/man1/container-api.1
want lib/systemd/system/container-api.service
want lib/systemd/system/container-api.socket
units=$work$prefix/lib/systemd/system
if [ -f "$units/container-api.service" ]; then
  for line in "ExecStart=$prefix/bin/container-api" "WorkingDirectory=$prefix/share/container-api"; do
    grep -qx "$line" "$units/container-api.service" ||
      { echo "FAILED: the installed service has no line $line" >&2; failures=$((failures + 1)); }
  done
fi
if [ -f "$units/container-api.socket" ]; then
  cmp -s "$units/container-api.socket" "$source/packaging/container-api.socket" ||
    { echo "FAILED: the installed socket unit differs from packaging/container-api.socket" >&2; failures=$((failures + 1)); }
fi
[ "$failures" -eq 0 ] || exit 1
echo "cmake --install: binary, public/, man page, service and socket units under $prefix"
