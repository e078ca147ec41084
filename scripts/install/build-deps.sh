#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
set -euo pipefail
exec "$(dirname "$0")/apt-install.sh" \
  g++ make cmake ninja-build pkg-config curl python3 \
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
  libboost-stacktrace1.81-dev libboost-context1.81-dev \
  libgtest-dev
