#!/bin/sh
# Prints, once, the line that says why the real-engine tests (or, named by
# WHAT, another such group) were skipped: scripts/test-engine-start.sh and
# scripts/booted-test.sh leave the reason in DIR/skipped. CTest runs this
# after the tests, so the line stands below its summary.
[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 DIR [WHAT]" >&2; exit 1; }
if [ -f "$1/skipped" ]; then
  echo "${2:-engine tests} skipped: $(cat "$1/skipped")"
  rm -f "$1/skipped"
fi
exit 0
