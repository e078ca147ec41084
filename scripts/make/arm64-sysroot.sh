#!/usr/bin/env bash
# Makes DIR/sysroot (default build-arm64/sysroot): Debian 12's arm64 builds of
# the libraries that the service and its tests link, unpacked from their .debs,
# for the cross build (cmake/aarch64-linux-gnu.cmake) and for the emulator
# that runs its programs. The host's dpkg is left alone: apt runs with a
# configuration of DIR's own (its lists, cache and an empty status, the
# architecture arm64) against the host's apt sources, and only downloads.
# Each runtime library is also unpacked with its control files under
# DIR/debs/NAME, where dpkg-shlibdeps finds its symbols for the package's
# dependencies. A sysroot made from the same list of packages is kept.
set -euo pipefail
tag=arm64-sysroot
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
dir=$(realpath -m "${1:-$source_dir/build-arm64}")

# The headers and link files of the build, then the shared libraries that
# the arm64 programs load (the C and C++ runtimes among them).
dev=(libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libboost-context1.81-dev libboost-container1.81-dev libgtest-dev)
runtime=(libboost-json1.81.0 libboost-container1.81.0 libboost-url1.81.0 libboost-stacktrace1.81.0 libboost-context1.81.0
  libc6 libstdc++6 libgcc-s1)

listing=$(printf '%s\n' "${dev[@]}" "${runtime[@]}" | sha256sum | cut -d' ' -f1)
if [ -d "$dir/sysroot" ] && [ "$(cat "$dir/sysroot.sha256" 2>/dev/null)" = "$listing" ]; then
  exit 0
fi

apt_dir=$dir/apt
rm -rf "$dir/sysroot" "$dir/debs" "$dir/sysroot.sha256" "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download" "$dir/debs"
: >"$apt_dir/status"
apt_options=(-q -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache" -o APT::Architecture=arm64 -o APT::Architectures::=arm64)
started=$(date +%s)
say "downloading Debian's arm64 ${dev[*]} ${runtime[*]}"
apt-get "${apt_options[@]}" update >"$apt_dir/update.log" 2>&1 ||
  { cat "$apt_dir/update.log" >&2; fail "apt-get update of the arm64 lists failed"; }
(cd "$apt_dir/download" && apt-get "${apt_options[@]}" download "${dev[@]}" "${runtime[@]}") \
  >"$apt_dir/download.log" 2>&1 ||
  { cat "$apt_dir/download.log" >&2; fail "apt-get download of the arm64 packages failed"; }

mkdir -p "$dir/sysroot"
for deb in "$apt_dir"/download/*.deb; do
  dpkg-deb -x "$deb" "$dir/sysroot"
done
for name in "${runtime[@]}"; do
  dpkg-deb -R "$apt_dir/download/${name}_"*_arm64.deb "$dir/debs/$name"
done
echo "$listing" >"$dir/sysroot.sha256"
say "made $dir/sysroot in $(($(date +%s) - started)) s"
