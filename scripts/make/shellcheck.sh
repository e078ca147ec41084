#!/usr/bin/env bash
# Runs shellcheck on every shell script of the checkout (make lint-shell):
# files named *.sh and files whose first line starts sh or bash, tracked or
# new but not ignored, node_modules left out. Sourced files are followed
# through their "shellcheck source=" comments, which name them from the
# checkout's root. Prints each finding; fails when there is any.
#   scripts/make/shellcheck.sh [--list]
# With --list it prints the scripts it would check, one a line, and checks none.
set -euo pipefail
tag="make lint-shell"
usage_args="[--list]"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
list=
case ${1:-} in
"") ;;
--list) list=1 ;;
*) unknown_argument "$1" ;;
esac
cd "$source_dir"

# The checkout's shell scripts, one a line.
shell_scripts() {
  local f first
  while IFS= read -r f; do
    case $f in
    */node_modules/* | node_modules/*) continue ;;
    *.sh) echo "$f" ;;
    *)
      IFS= read -r first <"$f" || true
      if [[ $first =~ ^#!(/usr)?/bin/(env\ )?(ba)?sh([[:space:]]|$) ]]; then echo "$f"; fi
      ;;
    esac
  done < <(checkout_files)
}

if [ -n "$list" ]; then
  shell_scripts
  exit 0
fi
scripts/install/lint-deps.sh
mapfile -t scripts < <(shell_scripts)
[ ${#scripts[@]} -gt 0 ] || fail "no shell script found"
if ! shellcheck --external-sources -- "${scripts[@]}"; then
  fail "shellcheck found the problems above"
fi
say "shellcheck $(shellcheck --version | sed -n 's/^version: //p') finds nothing in ${#scripts[@]} scripts"
