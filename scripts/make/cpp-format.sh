#!/usr/bin/env bash
# Checks the C++ files of the checkout (*.cpp, *.hpp, tracked or new but not
# ignored) against the style of .clang-format with clang-format-14, Debian
# 12's, the version that style is pinned to:
#   scripts/make/cpp-format.sh --check   (make lint-cpp) names each file that
#                                        differs, with its count of lines that
#                                        would change, and fails if any does
#   scripts/make/cpp-format.sh --write   (make format) rewrites them in place
set -euo pipefail
tag="make lint-cpp"
usage_lines=2,8
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
[ $# -eq 1 ] || usage
mode=$1
case $mode in
--check | --write) ;;
*) unknown_argument "$mode" ;;
esac
cd "$source_dir"
scripts/install/lint-deps.sh
formatter=clang-format-14

mapfile -t files < <(checkout_files | grep -E '\.(cpp|hpp)$' | grep -v '/node_modules/')
[ ${#files[@]} -gt 0 ] || fail "no C++ file found"

if [ "$mode" = --write ]; then
  tag="make format"
  "$formatter" -i --style=file -- "${files[@]}"
  say "formatted ${#files[@]} files with $formatter"
  exit 0
fi

# Each file's count of lines that the formatter would change, against what
# it would write; a file that it cannot read or parse is a failure too.
differing=0
lines=0
for f in "${files[@]}"; do
  formatted=$("$formatter" --style=file -- "$f") || fail "$formatter could not format $f"
  n=$(diff -- "$f" - <<<"$formatted" | grep -c '^<' || true)
  if [ "$n" -gt 0 ]; then
    printf "%6d  %s\n" "$n" "$f"
    differing=$((differing + 1))
    lines=$((lines + n))
  fi
done
if [ "$differing" -gt 0 ]; then
  fail "$differing of ${#files[@]} C++ files differ from .clang-format in $lines lines; make format rewrites them"
fi
say "all ${#files[@]} C++ files follow .clang-format ($formatter)"
