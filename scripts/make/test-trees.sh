#!/usr/bin/env bash
# Runs the test suite in each build tree (release, asan, tsan), each one
# whatever happened in the others, then says which trees and which tests
# failed; exits non-zero when any did. Used by make test.
set -uo pipefail
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$source_dir" || exit 1

failed=()
for tree in release asan tsan; do
  case $tree in
  release) dir=build ;;
  *) dir=build-$tree ;;
  esac
  list=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$list"
  echo "== make test: the $tree tree ($dir/)"
  if make --no-print-directory "test-$tree"; then
    continue
  fi
  if [ -s "$list" ]; then
    # Lines read NUMBER:NAME.
    failed+=("$tree: $(cut -d: -f2- "$list" | paste -sd' ' -)")
  else
    failed+=("$tree: the build or the test setup failed (see its output above)")
  fi
done

if [ ${#failed[@]} -eq 0 ]; then
  echo "== make test: every tree passed (release, asan, tsan)"
  exit 0
fi
echo "== make test: ${#failed[@]} of 3 trees failed:"
for line in "${failed[@]}"; do echo "  $line"; done
exit 1
