#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and
# runs each for FUZZ_SECONDS (default 60) from its seed corpus in
# tests/fuzz/corpus/NAME (FUZZ_BUILD_DIR names another build directory).
# New inputs collect in build-fuzz/fuzz-corpus/NAME;
# a finding stops its target, leaves the input in build-fuzz/fuzz-findings/NAME
# and makes the script fail once every target has run.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
cd "$source_dir"
root=$PWD
seconds=${FUZZ_SECONDS:-60}
build=$root/${FUZZ_BUILD_DIR:-build-fuzz}

scripts/install/build-deps.sh
scripts/install/fuzz-deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DFUZZ=ON -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  target=${name%_fuzz}
  work=$build/fuzz-corpus/$target
  findings=$build/fuzz-findings/$target
  log=$build/fuzz-$target.log
  mkdir -p "$work" "$findings"
  # Paths are absolute: a target may change its working directory.
  # -close_fd_mask=3 silences what the code under test prints; libFuzzer's
  # own report still reaches the log.
  if "$build/$name" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$findings/" "$work" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz $target: $runs runs in ${seconds} s, no finding"
  else
    echo "fuzz $target: FINDING; log $log, input in $findings/"
    grep -E -A40 'FINDING|ERROR|runtime error|deadly signal' "$log" | head -60
    status=1
  fi
done
exit $status
