#!/usr/bin/env bash
# Prints, once, the line that says why the real-engine tests (or, named by
# WHAT, another such group) were skipped: scripts/engine/start.sh and
# scripts/make/booted-test.sh leave the reason in DIR/skipped. CTest runs this
# after the tests, so the line stands below its summary.
set -euo pipefail
usage_args="DIR [WHAT]"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
[ $# -eq 1 ] || [ $# -eq 2 ] || usage
if [ -f "$1/skipped" ]; then
  echo "${2:-engine tests} skipped: $(cat "$1/skipped")"
  rm -f "$1/skipped"
fi
