#!/usr/bin/env bash
# Keeps words the project retired out of the code, its tests and its
# documents (make lint-words): each idea has one word, and these are the
# other words that once stood for one of them. Prints each line that uses one,
# with the word to use instead, and fails when there is any.
#   scripts/make/retired-words.sh
set -euo pipefail
tag="make lint-words"
usage_args=""
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
[ $# -eq 0 ] || unknown_argument "$1"
cd "$source_dir"

# Each rule: a Perl-style pattern (matched without regard to case), a tab,
# and the word to use.
rules=(
  $'\\b(?:light|lightweight|green)[ -]threads?\\b\tfiber'
  $'\\bcoroutines?\\b\tfiber'
  $'\\broom[ _]?policy\\b\tthe budget (BudgetPolicy)'
  $'\\b(?:a|the|each|its|this|that|one) tool(?!s\\b|-|\\s+(?:runs?|slots?|messages?)\\b)\tthe docker CLI, or a tool run, slot or message'
)

mapfile -t files < <(checkout_files | grep -E '^(src|tests|docs)/|^README\.md$' |
  grep -v -e '/node_modules/' -e '^scripts/make/retired-words\.sh$')
[ ${#files[@]} -gt 0 ] || fail "no file found"

found=0
for rule in "${rules[@]}"; do
  pattern=${rule%%$'\t'*}
  instead=${rule#*$'\t'}
  while IFS= read -r hit; do
    echo "$hit" >&2
    say "  use: $instead"
    found=1
  done < <(grep -n -i -P -H -- "$pattern" "${files[@]}" || true)
done
[ "$found" = 0 ] || fail "retired words found (above)"
say "no retired word in ${#files[@]} files"
