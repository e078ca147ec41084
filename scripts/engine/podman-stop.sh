#!/usr/bin/env bash
# Stops what scripts/engine/podman-start.sh made ready under DIR and removes
# its state and its test user (with the user's group and subordinate ids),
# leaving the logs and the built image files: both API services end, every
# container goes, then whatever survives (conmon, the rootless user's pause
# process, runtimes) is ended by the folders it names or, for the rootless
# user, by its uid, and mounts under those folders are undone. Quiet on
# success, also when nothing runs; exit status 1 when something could not be
# removed.
set -euo pipefail

tag="test podman"
usage_args=DIR
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/podman-paths.sh
. "$source_dir/scripts/lib/podman-paths.sh"
if [ $# -ne 1 ] || [ -z "$1" ]; then usage; fi
[ -d "$1" ] || exit 0
dir=$(cd "$1" && pwd -P)
[ "$dir" != / ] || exit 0
short=$(podman_short_dir "$dir")
user=$(podman_test_user "$dir")
uid=$(id -u "$user" 2>/dev/null || true)

# Waits up to two seconds for the processes named to end, then kills them.
end_processes() {
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  local p _ alive
  for _ in $(seq 20); do
    alive=
    for p in "$@"; do
      if kill -0 "$p" 2>/dev/null; then alive=1; break; fi
    done
    [ -n "$alive" ] || return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}

# Processes whose arguments name DIR or the short folder, or that belong to
# the rootless user.
own_processes() {
  local p owner
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != $$ ] || continue
    owner=$(stat -c %u "$p" 2>/dev/null) || continue
    if [ -n "$uid" ] && [ "$owner" = "$uid" ]; then
      echo "${p#/proc/}"
    elif { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | grep -qF -e "$dir/" -e "$short/"; then
      echo "${p#/proc/}"
    fi
  done
  return 0
}

for mode in rootful rootless; do
  # Each container ends and goes while the wrapper still has its settings.
  if [ -x "$dir/$mode/bin/docker" ]; then
    "$dir/$mode/bin/docker" container rm --force --all --time 0 >/dev/null 2>&1 || true
  fi
  pid=$(cat "$dir/$mode/service.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF "$short/$mode/podman.sock"; then
    end_processes "$pid"
  fi
  rm -f "$dir/$mode/service.pid"
done
# shellcheck disable=SC2046 # one pid a word.
end_processes $(own_processes)
left=$(own_processes | tr '\n' ' ')
[ -z "$left" ] || fail "processes remain: $left"

unmount_under "$dir" "$short"

rm -rf --one-file-system "$short" "$dir/rootful/storage" "$dir/rootless/storage" "$dir/rootless/home" \
  "$dir"/*/docker-host "$dir"/*/bin || fail "could not remove the Podman state under $dir"
rmdir /tmp/podman-ca 2>/dev/null || true
# The user last, once nothing of its own runs or lies in its folders.
if [ -n "$uid" ]; then
  userdel "$user" 2>"$dir/userdel.log" || fail "could not remove the user $user: $(tail -n 1 "$dir/userdel.log")"
fi
