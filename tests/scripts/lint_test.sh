#!/usr/bin/env bash
# make lint's two halves in a small checkout of their own: which files the
# shell half takes for scripts (by name or by first line; node_modules
# and what git ignores left out), that it passes a clean tree and fails on a
# finding it names; and that the C++ half counts the lines a misformatted
# file would change, leaves formatted and C files alone, and that make
# format's rewrite leaves nothing for the check. Skips where shellcheck or
# clang-format-14 is missing.
set -euo pipefail

: "${SOURCE_DIR:?}"
# shellcheck source=scripts/lib/test-checks.sh
. "$SOURCE_DIR/scripts/lib/test-checks.sh"
make_scratch
for tool in shellcheck clang-format-14; do
  if ! command -v "$tool" >/dev/null; then
    echo "lint tests skipped: no $tool (scripts/install/lint-deps.sh installs it)"
    exit 77
  fi
done

# The checkout: this one's scripts and style, with the tools' installer
# standing in as a do-nothing, and files of each kind.
repo=$scratch/repo
mkdir -p "$repo"
cp -r "$SOURCE_DIR/scripts" "$SOURCE_DIR/.clang-format" "$repo/"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/install/lint-deps.sh"
cd "$repo"
git init -q
echo /ignored/ >.gitignore
mkdir -p tools node_modules/pkg tests/browser/node_modules ignored src
# shellcheck disable=SC2016 # the scripts written here expand when they run.
printf '# shellcheck shell=bash\nlibrary_function() { echo "$1"; }\n' >tools/library.sh
printf '#!/bin/sh\necho "a sh script"\n' >tools/plain-sh
printf '#!/usr/bin/env bash\necho "a bash script"\n' >tools/env-bash
printf '#!/bin/bash -e\necho "with an option"\n' >tools/bash-option
printf '#!/usr/bin/env python3\nprint("not shell")\n' >tools/python
printf '#!/bin/shell-like\n' >tools/not-sh
printf 'echo notes\n' >tools/notes.txt
for f in node_modules/pkg/x.sh tests/browser/node_modules/y.sh ignored/z.sh; do
  # shellcheck disable=SC2016 # a finding that the check must not see.
  printf '#!/bin/sh\necho $1\n' >"$f"
done

# Runs a make script of the checkout; status, standard output and error land
# in status, out and err.
run() {
  status=0
  "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

run scripts/make/shellcheck.sh --list
check "the scripts listed: status" "$status" 0
check "the scripts listed" "$(grep -v '^scripts/' <<<"$out" | sort)" \
  "$(printf '%s\n' tools/bash-option tools/env-bash tools/library.sh tools/plain-sh | sort)"
check "every script of scripts/ listed" "$(grep -c '^scripts/' <<<"$out")" \
  "$(find scripts -name '*.sh' | wc -l)"

run scripts/make/shellcheck.sh
check "a clean tree: status" "$status" 0
check_match "a clean tree: the count" "$err" "finds nothing in [0-9]+ scripts"

# shellcheck disable=SC2016 # the finding that the check must report.
printf '#!/bin/sh\nrm -rf $1/cache\n' >tools/unquoted
run scripts/make/shellcheck.sh
check "a finding: status" "$status" 1
check_match "a finding: where" "$out" "^In tools/unquoted line 2:"
check_match "a finding: what" "$out" "SC2086"
check_match "a finding: the summary" "$err" "shellcheck found the problems above"
rm tools/unquoted

# Two C++ files, one already in the style and one that is not, beside a C
# file in another style that the check leaves alone.
cat >src/good.cpp <<'EOF'
#include "good.hpp"

namespace demo {

int twice(int x) { return 2 * x; }

}  // namespace demo
EOF
printf 'namespace demo {\nint  twice( int x );\nstruct S { int *p; };\n}\n' >src/bad.hpp
printf 'int main(int argc, char **argv) { return argc > 1 ? 0 : 1 ; }\n' >src/tool.c
good_before=$(cat src/good.cpp)
c_before=$(cat src/tool.c)

run scripts/make/cpp-format.sh --check
check "misformatted: status" "$status" 1
check_match "misformatted: the file and its lines" "$out" '^ +[1-9][0-9]*  src/bad.hpp$'
check "misformatted: the formatted file is not named" "$(grep -c good.cpp <<<"$out")" 0
check_match "misformatted: the summary" "$err" "1 of 2 C\+\+ files differ from .clang-format in [1-9][0-9]* lines"

run scripts/make/cpp-format.sh --write
check "the rewrite: status" "$status" 0
check "the rewrite: the formatted file is unchanged" "$(cat src/good.cpp)" "$good_before"
check "the rewrite: the C file is unchanged" "$(cat src/tool.c)" "$c_before"
check "the rewrite: the type's pointer" "$(grep -c 'int\* p;' src/bad.hpp)" 1
run scripts/make/cpp-format.sh --check
check "after the rewrite: status" "$status" 0
check_match "after the rewrite: the summary" "$err" "all 2 C\+\+ files follow .clang-format"

run scripts/make/cpp-format.sh
check "no mode: status" "$status" 2

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "lint: all checks passed"
