#!/usr/bin/env bash
# Installs the host's tools of the arm64 build, when any is missing: Debian
# 12's cross compiler for arm64 and the user-mode emulator that runs the
# arm64 tests. The arm64 libraries themselves are not installed: the build
# folder's own sysroot gets them (scripts/make/arm64-sysroot.sh).
set -euo pipefail
exec "$(dirname "$0")/apt-install.sh" g++-aarch64-linux-gnu qemu-user-static
