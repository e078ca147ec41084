#!/usr/bin/env bash
# Runs the test suite in each build tree (release, asan, tsan, arm64), each one
# whatever happened in the others, then says which trees and which tests
# failed; exits non-zero when any did. Used by make test.
set -uo pipefail
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$source_dir" || exit 1
# What the tests use from Debian is there before any tree builds, or the
# one line that installs it ends make test now.
"$source_dir/scripts/install/test-deps.sh" || exit 1

# The lines "LABEL SECONDS TESTS" of the engine-type labels in the Label
# Time Summary of the ctest output in $1 (seconds summed over the tests).
label_times() {
  awk '/^Label Time Summary:/ { on = 1; next }
    on && !NF { on = 0 }
    on && $1 ~ /^(engine|podman|swarm|booted|image)$/ && $2 == "=" {
      n = $5; sub(/^\(/, "", n); printf "%s %d %d\n", $1, $3 + 0.5, n
    }' "$1"
}

failed=()
for tree in release asan tsan arm64; do
  case $tree in
  release) dir=build ;;
  *) dir=build-$tree ;;
  esac
  list=$dir/Testing/Temporary/LastTestsFailed.log
  labels=$dir/Testing/label-times.txt
  rm -f "$list" "$labels"
  echo "== make test: the $tree tree ($dir/)"
  # ctest's standard output is kept too, for the times of its engine-type
  # labels (from its Label Time Summary), which CI's stage summary lists.
  mkdir -p "$dir/Testing"
  make --no-print-directory "test-$tree" | tee "$dir/Testing/make-test.log"
  status=${PIPESTATUS[0]}
  label_times "$dir/Testing/make-test.log" >"$labels"
  if [ "$status" -eq 0 ]; then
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
  echo "== make test: every tree passed (release, asan, tsan, arm64)"
  exit 0
fi
echo "== make test: ${#failed[@]} of 4 trees failed:"
for line in "${failed[@]}"; do echo "  $line"; done
exit 1
