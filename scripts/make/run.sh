#!/usr/bin/env bash
# Serves build/container-api on port 3000 from the repository (make run), with
# an engine behind its docker CLI:
# - first, when another process listens on port 3000, it names that process
#   and stops, before any engine starts;
# - when `docker version` reaches an engine (by the caller's DOCKER_HOST,
#   DOCKER_CONTEXT or current context), the service uses that one;
# - when the caller named an engine (DOCKER_HOST, DOCKER_CONTEXT, or a current
#   context other than "default") and it does not answer, it says so with the
#   docker CLI's message and stops;
# - otherwise, as root, it starts a private engine of its own with its state
#   under build/run-engine (its sockets in a short folder under /run) with
#   scripts/engine/start.sh (which installs Debian's engine packages
#   when missing and loads the local hello-world image), points the service
#   at it with DOCKER_HOST, and stops it again with scripts/engine/stop.sh
#   when the service ends (Ctrl-C, SIGTERM, SIGHUP), leaving no process or
#   mount behind. Not as root, it says what it needs and serves anyway;
# - but where no dockerd is installed (looked for on PATH and in the system
#   folders where packages put daemons, /usr/sbin above all, which is not on
#   an ordinary user's PATH) and podman is, it says so and serves
#   with the caller's own Podman (as the caller, with the caller's settings)
#   behind a docker command of its own (build/run-podman/bin/docker, which
#   runs podman), and installs nothing.
# The caller's own engine and its data are never touched. One line says which
# engine is used, and for the private engine or Podman, the command that
# removes TempContainer from it; one more says when the service listens. The
# service runs in a process group of its own, so that a signal sent to this
# script's group (Ctrl-C in a terminal, timeout) reaches it once, forwarded
# from here, and does not count as the second signal that cuts requests in
# progress. The exit status is the service's; after a signal this script
# ends by that signal.
set -euo pipefail

tag="make run"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/port-holder.sh
. "$source_dir/scripts/lib/port-holder.sh"
root=$source_dir
engine_scripts=$root/scripts/engine
bin=${SERVICE_BIN:-$root/build/container-api}
# The private engine's directory; the tests give one of their own.
engine_dir=${RUN_ENGINE_DIR:-$root/build/run-engine}

if [ ! -x "$bin" ]; then
  say "no service binary at $bin; build it first (make build)"
  exit 1
fi
# The service serves public/ from its working directory.
cd "$root"

# A port already taken ends the run here, not after an engine has started.
if holders=$(port_holder 3000); then
  say "port 3000 is taken, so the service cannot listen there; it is held by:"
  echo "  ${holders//$'\n'/$'\n'  }" >&2
  say "end that process (or stop the make run that it belongs to), then run make run again"
  exit 1
fi

service_pid=
engine_started=
stopping=

# shellcheck disable=SC2317  # called by the traps below
stop_engine() {
  [ -n "$engine_started" ] || return 0
  engine_started=
  if ENGINE_TAG="$tag" "$engine_scripts/stop.sh" "$engine_dir" 9>&-; then
    say "the private engine has stopped"
  else
    say "the private engine did not stop cleanly; run scripts/engine/stop.sh $engine_dir"
  fi
}
trap stop_engine EXIT

# A signal ends the service, whose end then ends this script; before the
# service runs, it ends this script at once (the engine still stops).
# shellcheck disable=SC2317  # called by the traps below
on_signal() {
  stopping=$1
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
  else
    exit $((128 + $2))
  fi
}
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP

# The first line of what the docker CLI says about its engine, or why it
# reaches none. A remote engine that hangs counts as none after 20 s.
reach_engine() {
  command -v docker >/dev/null || {
    echo "there is no docker command"
    return 1
  }
  local answer
  if answer=$(timeout 20 docker version --format '{{.Server.Version}}' 2>&1); then
    echo "$answer"
    return 0
  fi
  # The docker CLI's last line is its reason, e.g. "Cannot connect to the Docker daemon ...".
  echo "${answer##*$'\n'}"
  return 1
}

# Where the docker CLI looks for its engine, as its own settings say.
engine_address() {
  if [ -n "${DOCKER_HOST:-}" ]; then
    echo "DOCKER_HOST=$DOCKER_HOST"
  else
    docker context inspect --format 'context {{.Name}} at {{.Endpoints.docker.Host}}' 2>/dev/null ||
      echo "the docker tool's current context"
  fi
}

# The engine that the caller named, if any: DOCKER_HOST, DOCKER_CONTEXT, or a
# current context other than "default" (docker context use).
named_engine() {
  if [ -n "${DOCKER_HOST:-}" ]; then
    echo "DOCKER_HOST=$DOCKER_HOST"
  elif [ -n "${DOCKER_CONTEXT:-}" ] && [ "$DOCKER_CONTEXT" != default ]; then
    echo "DOCKER_CONTEXT=$DOCKER_CONTEXT"
  else
    local current
    current=$(docker context inspect --format '{{.Name}}' 2>/dev/null) || return 1
    [ -n "$current" ] && [ "$current" != default ] || return 1
    echo "the current context $current"
  fi
}

# The path of daemon $1 where a package installs it, when there is one: on
# PATH, or in a system folder for daemons (docker.io puts dockerd in
# /usr/sbin, which an ordinary user's PATH leaves out).
installed_daemon() {
  command -v "$1" && return 0
  local d
  for d in /usr/local/sbin /usr/sbin /sbin; do
    if [ -f "$d/$1" ] && [ -x "$d/$1" ]; then
      echo "$d/$1"
      return 0
    fi
  done
  return 1
}

# What the caller pastes to remove TempContainer from the engine used.
remove_hint=

if answer=$(reach_engine); then
  say "using the engine that docker reaches: $(engine_address), Docker $answer"
elif named=$(named_engine); then
  say "the engine named by $named does not answer: $answer"
  if command -v docker >/dev/null; then
    say "start that engine, or name one that answers; for a private engine of make run's own, name none (unset DOCKER_HOST DOCKER_CONTEXT, docker context use default)"
  else
    say "install the docker tool to reach it (apt-get install docker.io), or name no engine (unset DOCKER_HOST) for a private engine of make run's own"
  fi
  exit 1
elif ! installed_daemon dockerd >/dev/null && command -v podman >/dev/null; then
  # Podman is this machine's engine: the service's docker command becomes a
  # wrapper that runs the caller's own podman, with the caller's own settings.
  podman_bin=$(command -v podman)
  say "no engine answers docker ($answer), and there is no dockerd but Podman ($podman_bin)"
  wrapper_dir=$(dirname "$bin")/run-podman/bin
  mkdir -p "$wrapper_dir"
  printf '#!/bin/sh\n# docker for make run: the caller'"'"'s own Podman.\nexec %s "$@"\n' "$podman_bin" \
    >"$wrapper_dir/docker"
  chmod 0755 "$wrapper_dir/docker"
  PATH=$wrapper_dir:$PATH
  export PATH
  unset DOCKER_HOST
  say "using Podman as this user ($(id -un)) with its own settings, through the docker command $wrapper_dir/docker; to use another engine, start it or set DOCKER_HOST"
  remove_hint="podman rm TempContainer"
elif [ "$(id -u)" -ne 0 ]; then
  say "no engine answers docker ($answer)"
  say "a private engine starts only as root (it may install docker.io, and dockerd needs root): run sudo make run, or start an engine that this user can reach (its socket's group, e.g. docker) or set DOCKER_HOST to one"
  say "serving anyway; each call answers why docker failed"
else
  say "no engine answers docker ($answer); starting a private one in $engine_dir"
  # One make run at a time owns the private engine, or the end of one would
  # stop the engine of another. The lock's descriptor stays with this script.
  mkdir -p "$(dirname "$engine_dir")"
  exec 9>>"$engine_dir.lock"
  if ! flock -n 9; then
    say "another make run is using the private engine in $engine_dir; end that one first"
    exit 1
  fi
  # Set first, so that an interrupted start is cleaned up too.
  engine_started=1
  if ! env -u REQUIRE_ENGINE_TESTS ENGINE_TAG="$tag" "$engine_scripts/start.sh" "$engine_dir" 9>&-; then
    engine_started=
    say "the private engine could not start (above); serving anyway, each call answering why docker failed (start an engine of your own or set DOCKER_HOST to use one)"
  else
    # The private engine's socket alone, whatever the caller's settings are.
    unset DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH
    DOCKER_HOST=$(cat "$engine_dir/docker-host")
    export DOCKER_HOST
    say "using the private engine at $DOCKER_HOST, stopped when the service ends; to use your own engine instead, start it or set DOCKER_HOST (e.g. DOCKER_HOST=ssh://user@host make run)"
    remove_hint="DOCKER_HOST=$DOCKER_HOST docker rm TempContainer"
  fi
fi

# setsid puts the service in a group of its own (a background child is no
# group leader, so setsid runs it in this very process, whose pid stays).
setsid "$bin" 9>&- &
service_pid=$!
# Once the service listens: where the dashboard is, and how to end it.
{
  if await_listening "$service_pid" 3000; then
    say "serving http://localhost:3000/ (the dashboard; the API at /service and /extension); Ctrl-C stops it"
    [ -z "$remove_hint" ] || say "to remove TempContainer from this engine, paste: $remove_hint"
  fi
} 9>&- &
announcer=$!
# wait returns early for each trapped signal; the service's own end ends the loop.
status=0
while :; do
  if wait "$service_pid"; then status=0; else status=$?; fi
  kill -0 "$service_pid" 2>/dev/null || break
done
service_pid=
kill "$announcer" 2>/dev/null || true
wait "$announcer" 2>/dev/null || true
[ -n "$stopping" ] || exit "$status"
# Ended on a signal: this script ends by the same signal once the engine has
# stopped, so that make and the shell see an interrupt rather than an error.
say "the service has ended on SIG$stopping"
stop_engine
trap - EXIT "$stopping"
kill -s "$stopping" $$
