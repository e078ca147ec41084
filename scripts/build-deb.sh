#!/usr/bin/env bash
# Builds the Debian package from the files of this checkout (tracked ones and
# new ones not ignored, so uncommitted changes count) in a copy under OUT
# (default build-deb), then checks it with lintian, which fails the build on
# an error. Prints the path of the .deb on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
jobs=${JOBS:-$(nproc)}

scripts/install-deb-deps.sh
rm -rf "$out"
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -C "$out/src" -xf -

started=$(date +%s)
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; echo "make deb: dpkg-buildpackage failed (see $out/build.log)" >&2; exit 1; }
echo "make deb: built in $(($(date +%s) - started)) s" >&2

changes=$(ls "$out"/container-api_*.changes)
# Errors fail the build; warnings and notes are shown.
if ! lintian --fail-on error --info "$changes" >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  echo "make deb: lintian found errors" >&2
  exit 1
fi
if [ -s "$out/lintian.log" ]; then
  echo "make deb: lintian says:" >&2
  sed 's/^/  /' "$out/lintian.log" >&2
fi
printf '%s\n' "$out"/container-api_*.deb
