#!/usr/bin/env bash
# Runs the dashboard's browser tests: installs what is missing, then runs
# node's test runner, in a network namespace of its own where it may. The service binary is the first argument, or
# SERVICE_BIN, or build/container-api; screenshots go to BROWSER_OUTPUT_DIR,
# by default tests/browser-output beside the binary.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export SOURCE_DIR=${SOURCE_DIR:-$(cd "$here/../.." && pwd)}
"$SOURCE_DIR/scripts/install/browser-deps.sh"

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
# Where this user may make one (root), the tests serve on port 3000 in a
# network of their own, beside whatever the host runs on it; `ip` brings its
# loopback up.
[ "$(id -u)" -eq 0 ] && "$SOURCE_DIR/scripts/install/apt-install.sh" iproute2
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec node --test dashboard.test.mjs'
fi
echo "browser tests: on the host's network (this user may not make a network namespace), so port 3000 must be free" >&2
if holder=$(ss -Hltnp 'sport = :3000' 2>/dev/null) && [ -n "$holder" ]; then
  echo "port 3000 is taken: $holder" >&2
  # ss names only the processes this user may look into.
  case $holder in
  *users:*) ;;
  *) echo "(as root, ss -ltnp 'sport = :3000' names its process)" >&2 ;;
  esac
  echo "stop that process (make run: Ctrl-C in its shell), or run the tests as root" >&2
  exit 1
fi
exec node --test dashboard.test.mjs
