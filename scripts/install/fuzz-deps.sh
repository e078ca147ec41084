#!/usr/bin/env bash
# Installs the Debian packages that building and running the fuzz targets
# needs (clang and its libFuzzer and sanitizer runtimes), when any is missing.
set -euo pipefail
exec "$(dirname "$0")/apt-install.sh" clang-14 libclang-rt-14-dev
