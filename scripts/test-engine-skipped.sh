#!/bin/sh
# Prints, once, the line that says why the real-engine tests were skipped:
# scripts/test-engine-start.sh leaves the reason in DIR/skipped. CTest runs
# this after the tests, so the line stands below its summary.
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 1; }
if [ -f "$1/skipped" ]; then
  echo "engine tests skipped: $(cat "$1/skipped")"
  rm -f "$1/skipped"
fi
exit 0
