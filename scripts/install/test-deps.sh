#!/usr/bin/env bash
# Installs, before make test builds anything, the Debian packages that its
# tests use on this machine, when any is missing; not as root it prints the
# one apt-get line for all of them and fails, so that make test stops at
# once rather than after the trees have built and their tests have run. One
# rule holds for every test: a package missing is a stop with that line.
# The engines' packages count only as root: without root no engine test can
# run at all (each says so in its skip), so none of their packages is asked
# for. Those of the browser tests count for every user. Each test's own
# script still installs what it needs when run alone.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"

# The browser tests: Debian's chromium, a font, and a Node.js with npm
# where the machine has none of its own.
need=(chromium fonts-dejavu-core)
# The arm64 tree: the cross compiler and the emulator its tests run under
# (scripts/install/cross-deps.sh names the same two).
need+=(g++-aarch64-linux-gnu qemu-user-static)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if [ "$(id -u)" -eq 0 ]; then
  # The tests' network namespaces, the private engine with its image and
  # its TLS and ssh ways in, and the Podman engines.
  need+=(iproute2 docker.io gcc libc6-dev openssl openssh-server openssh-client
    podman uidmap runc slirp4netns)
fi
exec "$source_dir/scripts/install/apt-install.sh" "${need[@]}"
