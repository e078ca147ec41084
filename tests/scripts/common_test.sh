#!/usr/bin/env bash
# The sourced library of scripts/ as the scripts meet it: what say, fail,
# skip, cannot and usage print and the status each ends with, where cannot
# leaves its reason and when REQUIRE_ENGINE_TESTS=1 turns it into a failure,
# the checkout it finds from its own place, and the files checkout_files
# lists (tracked, new, not ignored, not deleted).
set -euo pipefail

: "${SOURCE_DIR:?}"
# CI requires the engine tests; the cases below set it where they need it.
unset REQUIRE_ENGINE_TESTS
# shellcheck source=scripts/lib/test-checks.sh
. "$SOURCE_DIR/scripts/lib/test-checks.sh"
make_scratch

# A checkout of its own with the library in its place, so that what it
# finds from there shows.
repo=$scratch/repo
mkdir -p "$repo/scripts/lib" "$repo/src"
cp "$SOURCE_DIR/scripts/lib/common.sh" "$repo/scripts/lib/"

# Runs a script whose header is a usage comment and whose body is $1, after
# it has sourced the library; arguments after $1 go to the script. Its
# status, standard output and standard error land in status, out and err.
run_case() {
  local body=$1
  shift
  cat >"$repo/scripts/case.sh" <<EOF
#!/usr/bin/env bash
# The case's usage, line two
# and line three.
set -euo pipefail
. "\$(dirname "\$0")/lib/common.sh"
$body
EOF
  status=0
  bash "$repo/scripts/case.sh" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

# what | the environment | the body | status | standard error (\n a line feed) |
# standard output
while IFS='|' read -r what env body want_status want_err want_out; do
  read -ra env_words <<<"$env"
  rm -f "$scratch/skipped"
  run_case "${env_words[*]:+export ${env_words[*]}; }$body"
  check "$what: status" "$status" "$want_status"
  check "$what: standard error" "$err" "$(printf '%b' "$want_err")"
  check "$what: standard output" "$out" "$want_out"
done <<EOF
say, with the script's name for a tag||say hello there; echo done|0|case: hello there|done
say, with a tag of the script's||tag="make run"; say port 3000 is taken|0|make run: port 3000 is taken|
fail||fail the package did not build; echo unreached|1|case: the package did not build|
fail with a word before it||fail_word=FAILED:; fail no package|1|case: FAILED: no package|
skip||skip no engine here; echo unreached|77|case: skipped: no engine here|
cannot, without a skip file||cannot needs root|77|case: skipped: needs root|
cannot, with words of its own||tag="make run"; skip_word="no engine:"; cannot needs root|77|make run: no engine: needs root|
cannot, required|REQUIRE_ENGINE_TESTS=1|fail_word=FAILED:; cannot needs root|1|case: FAILED: needs root (REQUIRE_ENGINE_TESTS=1)|
cannot, required with another value|REQUIRE_ENGINE_TESTS=0|cannot needs root|77|case: skipped: needs root|
need_root as root or not||need_root only as root; echo passed|$([ "$(id -u)" -eq 0 ] && echo 0 || echo 1)|$([ "$(id -u)" -eq 0 ] || echo "case: only as root")|$([ "$(id -u)" -eq 0 ] && echo passed)
usage from the arguments||usage_args="[--x] DIR"; usage|2|usage: $repo/scripts/case.sh [--x] DIR|
usage from the header||usage_lines=2,3; usage|2|The case's usage, line two\nand line three.|
an unknown argument||usage_args=DIR; unknown_argument --bad|2|case: unknown argument --bad\nusage: $repo/scripts/case.sh DIR|
the checkout||echo "\$source_dir"|0||$repo
EOF

# cannot leaves its reason in skip_file, making its folder, for the report
# that CTest prints after its summary; a failure leaves none.
run_case "skip_file=$scratch/deep/er/skipped; cannot the daemon does not come up"
check "cannot's skip file: status" "$status" 77
check "cannot's skip file" "$(cat "$scratch/deep/er/skipped" 2>&1)" "the daemon does not come up"
run_case "export REQUIRE_ENGINE_TESTS=1; skip_file=$scratch/required/skipped; cannot no root"
check "cannot, required: status" "$status" 1
check "cannot, required: no skip file" "$([ -e "$scratch/required/skipped" ] && echo left || echo none)" none

# checkout_files: tracked and new files that git does not ignore, one a
# line relative to the checkout (a blank in a name included), without the
# ones deleted since; the caller's working directory does not count.
echo /ignored/ >"$repo/.gitignore"
echo one >"$repo/src/one.cpp"
echo two >"$repo/src/two.cpp"
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=test -c user.email=test@localhost commit -qm files
rm "$repo/src/two.cpp"
echo new >"$repo/src/a new file.cpp"
mkdir -p "$repo/ignored"
echo x >"$repo/ignored/output"
cd "$scratch"
run_case "checkout_files | sort"
cd - >/dev/null
check "checkout_files: status" "$status $err" "0 "
check "checkout_files" "$out" "$(printf '%s\n' .gitignore scripts/case.sh scripts/lib/common.sh 'src/a new file.cpp' src/one.cpp | sort)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "common: all checks passed"
