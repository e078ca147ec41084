#!/usr/bin/env bash
# Installs the tools of make lint, when any is missing: shellcheck for the
# shell scripts and Debian 12's clang-format, the version that the C++
# formatting is pinned to.
set -euo pipefail
exec "$(dirname "$0")/apt-install.sh" shellcheck clang-format-14
