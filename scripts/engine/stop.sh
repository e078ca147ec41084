#!/usr/bin/env bash
# Stops the private test engine that scripts/engine/start.sh started under
# DIR and removes its state, leaving only its log (and the built image files).
# It ends the engine's sshd and the daemon by the pids in their pid files,
# politely first; whatever survives a hard end (containers, containerd, its
# shims, mounts) is found by DIR and its socket folder and removed too, and
# so is that folder (scripts/lib/engine-paths.sh). With --sshd-only it ends the
# sshd alone. Quiet on success, also when nothing runs; exit status 1 when
# something could not be removed.
set -euo pipefail

tag=${ENGINE_TAG:-test engine}
usage_args="[--sshd-only] DIR"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/engine-paths.sh
. "$source_dir/scripts/lib/engine-paths.sh"

sshd_only=
if [ "${1:-}" = --sshd-only ]; then
  sshd_only=1
  shift
fi
if [ $# -ne 1 ] || [ -z "$1" ]; then usage; fi
[ -d "$1" ] || exit 0
dir=$(cd "$1" && pwd -P)
[ "$dir" != / ] || exit 0
sockets=$(engine_socket_dir "$dir")
run=$sockets/engine-run
# Where engines of earlier versions of these scripts kept their exec root.
old_run=$dir/engine-run
pidfile=$dir/dockerd.pid
ssh=$dir/ssh

alive() {
  kill -0 "$1" 2>/dev/null
}

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

# Processes whose arguments name this engine's run directory: its dockerd,
# containerd and shims.
own_processes() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null |
      awk -v r="$run" -v o="$old_run" '$0 == r || index($0, r "/") == 1 || $0 == o || index($0, o "/") == 1 { f = 1 }
        END { exit !f }' && echo "${p#/proc/}"
  done
  return 0
}

# The processes whose parent is $1, from the fourth field of /proc/PID/stat
# (after the command name in parentheses, which may hold blanks).
children_of() {
  local p stat fields
  for p in /proc/[0-9]*; do
    stat=$(cat "$p/stat" 2>/dev/null) || continue
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[1]}" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}

# The engine's sshd, and the sessions it still serves: they are its children
# (each one's own sshd and the docker under it) and end with their clients,
# but a test that died may have left one.
pid=$(cat "$ssh/sshd.pid" 2>/dev/null || true)
if [ -n "$pid" ] && alive "$pid" &&
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "-f $ssh/sshd_config"; then
  sessions=$(children_of "$pid")
  # shellcheck disable=SC2086
  kill -TERM "$pid" $sessions 2>/dev/null || true
  wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null || true
fi
rm -f "$ssh/sshd.pid"
[ -z "$sshd_only" ] || exit 0

pid=$(cat "$pidfile" 2>/dev/null || true)
if [ -n "$pid" ] && alive "$pid" &&
  { tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qxF -e "$run" -e "$old_run"; then
  # The daemon stops its containers (2 s grace each) and its containerd.
  kill -TERM "$pid"
  if ! wait_gone "$pid" 300; then
    say "dockerd $pid did not stop within 30 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 50 || fail "dockerd $pid does not end"
  fi
fi

# After a hard end, containers may still run under the engine's runc state.
for r in "$run" "$old_run"; do
  if [ -d "$r/runtime-runc/moby" ] && command -v runc >/dev/null; then
    for id in $(runc --root "$r/runtime-runc/moby" list -q 2>/dev/null); do
      runc --root "$r/runtime-runc/moby" delete --force "$id" >/dev/null 2>&1 || true
    done
  fi
done
leftover=$(own_processes)
if [ -n "$leftover" ]; then
  # shellcheck disable=SC2086
  kill -TERM $leftover 2>/dev/null || true
  for p in $leftover; do
    wait_gone "$p" 50 || kill -KILL "$p" 2>/dev/null || true
  done
fi

# Mounts that a daemon without its own mount namespace left on the host,
# deepest first; mountinfo writes blanks and the like as octal escapes.
unmount_under "$dir" "$sockets"

rm -rf "$dir/engine-data" "$dir/engine-run" "$sockets" "$dir/docker.sock" "$dir/docker-host" "$pidfile" \
  "$dir/daemon.json" "$dir/tls" "$ssh" ||
  fail "could not remove the engine's state under $dir"
