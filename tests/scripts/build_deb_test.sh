#!/usr/bin/env bash
# scripts/make/build-deb.sh's choice between keeping the last .deb and building
# anew (--if-stale), and what it shows of lintian, in a small checkout of its
# own: the script and its library beside a few sources, with dpkg-buildpackage and
# lintian stood in for by fakes that count the builds and speak as lintian
# does, so that the checks take no real package build. File times are set
# by the test: the sources' explicitly, the .deb's to the test's clock.
set -euo pipefail

: "${SOURCE_DIR:?}"
# shellcheck source=scripts/lib/test-checks.sh
. "$SOURCE_DIR/scripts/lib/test-checks.sh"
make_scratch

# The checkout: the script, a do-nothing stand-in for its package installer,
# and sources, all committed.
repo=$scratch/repo
mkdir -p "$repo/scripts/make" "$repo/scripts/lib" "$repo/scripts/install" "$repo/src"
cp "$SOURCE_DIR/scripts/make/build-deb.sh" "$repo/scripts/make/"
cp "$SOURCE_DIR/scripts/lib/common.sh" "$repo/scripts/lib/"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/install/deb-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/install/cross-deps.sh"
# The arm64 libraries' stand-in says where it was asked to unpack them.
cat >"$repo/scripts/make/arm64-sysroot.sh" <<EOF
#!/bin/sh
echo "\$1" >"$scratch/sysroot-dir"
EOF
chmod +x "$repo/scripts/install/deb-deps.sh" "$repo/scripts/install/cross-deps.sh" "$repo/scripts/make/arm64-sysroot.sh"
echo one >"$repo/src/one.cpp"
echo two >"$repo/src/two.cpp"
echo /out/ >"$repo/.gitignore"
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=test -c user.email=test@localhost commit -qm sources
find "$repo/scripts" "$repo/src" "$repo/.gitignore" -exec touch -d '2020-01-01 00:00' {} +

# The fakes: dpkg-buildpackage counts its runs and leaves a .deb, made at
# the time on the test's clock, and a .changes beside the copy; lintian warns about root as the real one does
# (unless --allow-root) and has one warning about the package.
fakes=$scratch/bin
mkdir -p "$fakes"
cat >"$fakes/dpkg-buildpackage" <<EOF
#!/bin/sh
echo build >>"$scratch/builds"
echo "\$* \${ARM64_SYSROOT:-} \${ARM64_PACKAGES:-} \$DEB_BUILD_OPTIONS" >"$scratch/build-call"
echo deb >../container-api_1.0_amd64.deb
touch -d "\$(cat "$scratch/clock")" ../container-api_1.0_amd64.deb
echo changes >../container-api_1.0_amd64.changes
EOF
cat >"$fakes/lintian" <<'EOF'
#!/bin/sh
case " $* " in *" --allow-root "*) ;; *) [ "$(id -u)" -ne 0 ] || echo "running with root privileges is not recommended!" >&2 ;; esac
echo "W: container-api: some-tag"
EOF
chmod +x "$fakes/dpkg-buildpackage" "$fakes/lintian"

# Runs the script with the given arguments; its last line (the .deb), its
# standard error and the number of builds so far land in deb, err and builds.
build() {
  local status=0
  (cd "$repo" && PATH="$fakes:$PATH" scripts/make/build-deb.sh "$@") >"$scratch/out" 2>"$scratch/err" || status=$?
  deb=$(tail -n 1 "$scratch/out")
  err=$(cat "$scratch/err")
  [ "$status" -eq 0 ] || deb="exit status $status: $deb"
  builds=$(wc -l <"$scratch/builds" 2>/dev/null || echo 0)
  builds=${builds// /}
}
out=$repo/out
want_deb=$out/container-api_1.0_amd64.deb

# what | how the sources change first | the clock, the time of a .deb built now |
# the arguments | builds after | a line of standard error
while IFS='|' read -r what change clock args want_builds want_line; do
  (cd "$repo" && eval "$change")
  echo "$clock" >"$scratch/clock"
  # shellcheck disable=SC2086 # the arguments are words without blanks.
  build $args out
  check "$what: builds" "$builds" "$want_builds"
  check "$what: the .deb" "$deb" "$want_deb"
  grep -qF -- "$want_line" <<<"$err" || {
    echo "FAILED: $what: no line '$want_line' in:"
    echo "$err"
    failures=$((failures + 1))
  }
done <<'EOF'
the first build|:|2020-01-02|--if-stale|1|make deb: built in
nothing changed since|:|2020-01-03|--if-stale|1|is newer than every source; kept
a source edited|touch -d 2020-01-04 src/one.cpp|2020-01-05|--if-stale|2|make deb: src/one.cpp is newer than
kept after that build|:|2020-01-06|--if-stale|2|is newer than every source; kept
a new source, older than the .deb|echo three >src/three.cpp && touch -d 2000-01-01 src/three.cpp|2020-01-07|--if-stale|3|make deb: built in
a source removed|rm src/two.cpp|2020-01-08|--if-stale|4|make deb: built in
a new file that git ignores|echo x >out/note.txt && touch -d 2030-01-01 out/note.txt|2020-01-09|--if-stale|4|is newer than every source; kept
without --if-stale|:|2020-01-10||5|make deb: built in
EOF

# What lintian says about the package is shown; its line about running as
# root, which is about lintian itself, is not.
build
check "lintian's warning about the package" "$(grep -c '^  W: container-api: some-tag$' <<<"$err")" 1
check "lintian's line about root" "$(grep -c 'root privileges' <<<"$err")" 0

# For arm64: a cross build with the sysroot under OUT/arm64, and without
# the check of build dependencies in the host's dpkg. (The fake's .deb keeps
# its name: only the script's handling is checked here.)
build --arch=arm64 out-arm64
check "arm64: the .deb" "$deb" "$repo/out-arm64/container-api_1.0_amd64.deb"
check "arm64: the sysroot" "$(cat "$scratch/sysroot-dir")" "$repo/out-arm64/arm64"
check "arm64: dpkg-buildpackage's arguments, sysroot, packages and options" "$(cat "$scratch/build-call")" \
  "-b -us -uc -a arm64 -d $repo/out-arm64/arm64/sysroot $repo/out-arm64/arm64/debs parallel=$(nproc) nocheck "
build --arch=armhf out-armhf
check "an architecture it cannot build" "$deb" "exit status 2: "

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "build-deb: all checks passed"
