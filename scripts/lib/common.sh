# shellcheck shell=bash
# Sourced by every bash script under scripts/: where the checkout is, how a
# script speaks, fails and skips, and how it answers a wrong argument. The
# script may set these, before or after sourcing:
#   tag          the word its lines start with (default: its name without .sh)
#   fail_word    a word put before each failure, as the tests say "FAILED:"
#   skip_file    where cannot leaves its reason, for the skip report of CTest
#   skip_word    the words before a skip's reason (default "skipped:")
#   usage_lines  the range of its header comment that usage prints ("2,19"),
#   usage_args   else the one line of arguments usage prints after its name

# The checkout that this library lies in.
# shellcheck disable=SC2034 # the sourcing script reads it.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tag=${tag:-$(basename "$0" .sh)}

# Prints one line on standard error, after the script's tag.
say() {
  echo "$tag: $*" >&2
}

# Says what went wrong and ends the script with status 1.
fail() {
  say "${fail_word:+$fail_word }$*"
  exit 1
}

# Ends the script with status 77, which CTest counts as a skip, and one line
# that says why.
skip() {
  say "${skip_word:-skipped:} $*"
  exit 77
}

# The test cannot run on this machine: a skip, with the reason left in
# skip_file when one is set, unless REQUIRE_ENGINE_TESTS=1 makes it a failure.
cannot() {
  [ "${REQUIRE_ENGINE_TESTS:-}" != 1 ] || fail "$* (REQUIRE_ENGINE_TESTS=1)"
  if [ -n "${skip_file:-}" ]; then
    mkdir -p "$(dirname "$skip_file")"
    echo "$*" >"$skip_file"
  fi
  skip "$*"
}

# Fails with the given reason unless the script runs as root.
need_root() {
  [ "$(id -u)" -eq 0 ] || fail "$*"
}

# Prints how to call the script and ends it with status 2.
usage() {
  if [ -n "${usage_lines:-}" ]; then
    sed -n "${usage_lines}p" "$0" | sed 's/^# \{0,1\}//' >&2
  else
    echo "usage: $0 ${usage_args:-}" >&2
  fi
  exit 2
}

# Names an argument the script does not know, then prints its usage.
unknown_argument() {
  say "unknown argument $1"
  usage
}

# Prints, one a line and relative to the checkout, the checkout's files:
# tracked ones and new ones not ignored, leaving out those deleted since.
checkout_files() {
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do if [ -e "$source_dir/$f" ]; then printf '%s\n' "$f"; fi; done
}

# The mount points under the folders given, deepest first, as
# mountinfo writes them (blanks and the like as octal escapes).
mounts_under() {
  awk 'NR == FNR { dirs[++n] = $0 "/"; next }
       { for (i = 1; i <= n; i++) if (index($5, dirs[i]) == 1) { print $5; next } }' \
    <(printf '%s\n' "$@") /proc/self/mountinfo | sort -r
}

# Undoes every mount under the folders given, a stacked one before the
# one it covers; fails naming those that stay.
unmount_under() {
  local m remaining
  while IFS= read -r m; do
    m=$(printf '%b' "$m")
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done < <(mounts_under "$@")
  remaining=$(mounts_under "$@" | tr '\n' ' ')
  [ -z "$remaining" ] || fail "mounts under $1 remain: $remaining"
}
