# Sourced by the scripts that test with a real engine: how they speak, fail
# and skip. The script sets tag (the word its lines start with) and work (its
# work directory) first.

say() { echo "$tag: $*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}
# The test cannot run here: a skip (status 77, the reason in work/skipped)
# unless the engine tests are required.
cannot() {
  [ "${REQUIRE_ENGINE_TESTS:-}" = 1 ] && fail "$* (REQUIRE_ENGINE_TESTS=1)"
  mkdir -p "$work"
  echo "$*" >"$work/skipped"
  say "skipped: $*"
  exit 77
}
