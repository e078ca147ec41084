#!/usr/bin/env bash
# Installs what building the Debian package and checking it with lintian need,
# besides the build's own packages (scripts/install/build-deps.sh).
set -euo pipefail
"$(dirname "$0")/build-deps.sh"
exec "$(dirname "$0")/apt-install.sh" build-essential debhelper dpkg-dev lintian git
