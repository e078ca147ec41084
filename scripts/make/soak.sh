#!/usr/bin/env bash
# Runs the soak program against the binary of a build tree (default build/)
# for SOAK_SECONDS (default 60). As root it runs inside a private network
# namespace, so that its port 3000 is its own; otherwise port 3000 must be free.
set -euo pipefail
tag=soak
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$source_dir"
root=$PWD
build=${1:-build}
seconds=${SOAK_SECONDS:-60}

export SERVICE_BIN=$root/$build/container-api
export FAKE_BIN=$root/tests/fake
soak=$root/$build/tests/soak
for f in "$SERVICE_BIN" "$soak"; do
  [ -x "$f" ] || fail "$f is not built"
done

if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare -n true 2>/dev/null; then
  # shellcheck disable=SC2016 # the inner shell expands its own arguments.
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$1"' "$soak" "$seconds"
fi
exec "$soak" "$seconds"
