#!/usr/bin/env bash
# Runs the dashboard's browser tests: installs what is missing, then runs
# node's test runner. The service binary is the first argument, or
# SERVICE_BIN, or build/container-api; screenshots go to BROWSER_OUTPUT_DIR,
# by default tests/browser-output beside the binary.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export SOURCE_DIR=${SOURCE_DIR:-$(cd "$here/../.." && pwd)}
"$SOURCE_DIR/scripts/install-browser-deps.sh"

bin=${1:-${SERVICE_BIN:-$SOURCE_DIR/build/container-api}}
if [ ! -x "$bin" ]; then
  echo "no service binary at $bin; build it first (make build)" >&2
  exit 1
fi
SERVICE_BIN=$(realpath "$bin")
export SERVICE_BIN
export FAKE_BIN=${FAKE_BIN:-$SOURCE_DIR/tests/fake}
export BROWSER_OUTPUT_DIR=${BROWSER_OUTPUT_DIR:-$(dirname "$SERVICE_BIN")/tests/browser-output}
export CHROMIUM_BIN=${CHROMIUM_BIN:-$(command -v chromium)}
mkdir -p "$BROWSER_OUTPUT_DIR"

cd "$here"
exec node --test dashboard.test.mjs
