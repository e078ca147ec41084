# shellcheck shell=bash
# Sourced by the test scripts that run through all their checks before they
# judge: each failed check says what it got and wanted and adds one to
# failures, which the script reads at its end; and their scratch folder.

# shellcheck disable=SC2034 # the sourcing script reads it.
failures=0

# Checks that got is exactly want.
check() {
  local what=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAILED: $what"
    echo "  got:  $got"
    echo "  want: $want"
    failures=$((failures + 1))
  fi
}

# Checks that a line of got matches the extended regular expression pattern.
check_match() {
  local what=$1 got=$2 pattern=$3
  if ! grep -qE -- "$pattern" <<<"$got"; then
    echo "FAILED: $what"
    echo "  got:  $got"
    echo "  want: a match of $pattern"
    failures=$((failures + 1))
  fi
}

# Makes the test's scratch folder, named in scratch, and removes it with all
# it holds when the script exits.
make_scratch() {
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
}
