#!/usr/bin/env bash
# make run's engine choice (scripts/make/run.sh), as a user meets it: with an
# engine that docker reaches (the engine tests' private one stands in for the
# user's own) the service uses it and starts nothing; with port 3000 taken it
# names the holder and starts nothing; with an engine the user named that
# does not answer it says so and stops; not as root it says what it needs;
# with none named, the service gets a private engine of its own (here under a
# folder deeper than a socket's path may be long) that is gone, with its
# processes and mounts, once a signal has ended the service. Each time it
# serves, one line says so once the service listens; for the private engine
# one more gives the command that removes TempContainer there. A signal to
# its whole process group (as timeout and a terminal send) stops the service
# as one signal does, without cutting. Needs what the
# engine tests need, port 3000 free in its network namespace; exits 77 (a
# skip) where their start script found the engine cannot run.
set -euo pipefail

: "${SOURCE_DIR:?}" "${ENGINE_DIR:?}" "${RUN_ENGINE_DIR:?}" "${SERVICE_BIN:?}"
if [ -s "$ENGINE_DIR/skipped" ]; then
  echo "make run tests skipped: $(cat "$ENGINE_DIR/skipped")"
  exit 77
fi
# shellcheck source=scripts/lib/port-holder.sh
. "$SOURCE_DIR/scripts/lib/port-holder.sh"
# shellcheck source=scripts/lib/engine-paths.sh
. "$SOURCE_DIR/scripts/lib/engine-paths.sh"
# shellcheck source=scripts/lib/test-checks.sh
. "$SOURCE_DIR/scripts/lib/test-checks.sh"

# The private engine's folder lies deep, so that the paths of its sockets
# there would be longer than a Unix socket's 107 bytes.
RUN_ENGINE_DIR=$RUN_ENGINE_DIR/$(printf 'a-folder-further-down-%s/' 1 2 3 4 5 6)engine
# It starts empty, so that what a case leaves there shows.
"$SOURCE_DIR/scripts/engine/stop.sh" "$RUN_ENGINE_DIR"
rm -rf "$RUN_ENGINE_DIR"
mkdir -p "$RUN_ENGINE_DIR"
RUN_ENGINE_DIR=$(cd "$RUN_ENGINE_DIR" && pwd -P)
run_sockets=$(engine_socket_dir "$RUN_ENGINE_DIR")
export SERVICE_BIN RUN_ENGINE_DIR
unset DOCKER_HOST DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH
scratch=$(mktemp -d)
# A docker configuration of the test's own: the current context is "default"
# unless a case says otherwise. Readable by the unprivileged user too.
export DOCKER_CONFIG=$scratch/docker-config
mkdir -p "$DOCKER_CONFIG"
chmod 0755 "$scratch" "$DOCKER_CONFIG"
run_pid=

# The unprivileged user runs the scripts, the files and the binary from where
# it can reach them: the checkout itself, or a copy when the checkout lies
# where only root may look (under /root, say).
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
nobody_source=$SOURCE_DIR
nobody_bin=$SERVICE_BIN
if ! "${as_nobody[@]}" test -x "$SOURCE_DIR/scripts/make/run.sh" -a -x "$SERVICE_BIN"; then
  nobody_source=$scratch/checkout
  mkdir -p "$nobody_source/build"
  cp -r "$SOURCE_DIR/scripts" "$SOURCE_DIR/public" "$nobody_source/"
  nobody_bin=$nobody_source/build/container-api
  cp "$SERVICE_BIN" "$nobody_bin"
  chmod -R a+rX "$nobody_source"
fi

cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid"
    wait "$run_pid" || true
  fi
  "$SOURCE_DIR/scripts/engine/stop.sh" "$RUN_ENGINE_DIR" || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A pattern that matches the text $1 alone.
literal() {
  printf '%s' "$1" | sed 's/[][\.*^$?+(){}|/]/\\&/g'
}

# A host engine at the docker CLI's default socket would answer the cases that
# need none; make run then runs where a bind mount hides that socket.
hide_host_engine=()
if [ -S /var/run/docker.sock ]; then
  # shellcheck disable=SC2016 # the inner shell expands its own arguments.
  hide_host_engine=(unshare --mount --propagation private sh -c
    'mount --bind /dev/null /var/run/docker.sock && exec "$@"' sh)
fi

# Starts make run's script with SIGINT as a terminal would deliver it (a
# background job of a script would ignore it), and waits until it serves.
start_run() {
  if holders=$(port_holder 3000); then
    echo "FAILED: port 3000 is taken before make run starts, by:"
    echo "  $holders"
    echo "  these tests need port 3000 free: end that process, or run them in a network namespace of their own"
    echo "  (unshare -n bash -c 'ip link set lo up && ctest -L engine')"
    exit 1
  fi
  # In a process group of its own, as a command of a shell's is.
  setsid env --default-signal=INT "${hide_host_engine[@]}" "$SOURCE_DIR/scripts/make/run.sh" \
    >"$scratch/out" 2>"$scratch/err" </dev/null &
  run_pid=$!
  await_serving "$scratch/err" && return 0
  echo "FAILED: make run did not say that it serves on port 3000; its standard error:"
  cat "$scratch/err"
  exit 1
}

# The line that make run prints once the service listens.
serving_line="make run: serving http://localhost:3000/ (the dashboard; the API at /service and /extension); Ctrl-C stops it"

# Waits up to a minute for make run ($run_pid) to write the serving line
# into the file $1, and for port 3000 to answer in the namespace that the
# rest of the arguments enter.
await_serving() {
  local file=$1
  shift
  for _ in $(seq 600); do
    if grep -qxF "$serving_line" "$file"; then
      "$@" curl -s -o /dev/null http://localhost:3000/ && return 0
      echo "FAILED: make run said it serves, but port 3000 does not answer"
      return 1
    fi
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# Ends it with signal $1, sent to $2 (by default its process), and waits for
# it; its exit status lands in ended.
stop_run() {
  kill -s "$1" -- "${2:-$run_pid}"
  ended=0
  wait "$run_pid" || ended=$?
  run_pid=
}

# Runs make run's script in a network namespace of its own (port 3000 free,
# nothing on loopback) with the given environment settings, expecting it to
# stop by itself; its status and standard error land in status and err. One
# that serves instead is ended after two minutes, so that the fault shows as
# a failed check rather than a test that never ends.
run_alone() {
  status=0
  # shellcheck disable=SC2016 # the inner shell expands its own arguments.
  timeout 120 env "$@" unshare --net sh -c 'ip link set lo up && exec "$0"' "$SOURCE_DIR/scripts/make/run.sh" \
    >/dev/null 2>"$scratch/alone" </dev/null || status=$?
  err=$(cat "$scratch/alone")
}

# The processes and mounts that name a private engine's state or sockets, and
# its socket folder while it lasts.
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF -e "$RUN_ENGINE_DIR/" -e "$run_sockets/" &&
      echo "process ${p#/proc/}"
  done
  grep -F -e "$RUN_ENGINE_DIR/" -e "$run_sockets/" /proc/self/mountinfo || true
  [ ! -e "$run_sockets" ] || echo "folder $run_sockets"
}

echo "--- an engine that docker reaches"
DOCKER_HOST=$(cat "$ENGINE_DIR/docker-host")
export DOCKER_HOST
start_run
check "the line about the engine, then the serving line" "$(cat "$scratch/err")" \
  "make run: using the engine that docker reaches: DOCKER_HOST=$DOCKER_HOST, Docker $(docker version --format '{{.Server.Version}}')
$serving_line"
check "GET /service" "$(curl -s -o /dev/null -w '%{http_code}' http://localhost:3000/service)" 200
check "no private engine" "$(leftovers)" ""

echo "--- port 3000 taken by the first make run"
service_pid=$(pgrep -P "$run_pid" -x "$(basename "$SERVICE_BIN")")
other_dir=$scratch/second-checkout-engine
second=0
env -u DOCKER_HOST RUN_ENGINE_DIR="$other_dir" "$SOURCE_DIR/scripts/make/run.sh" >/dev/null 2>"$scratch/second" </dev/null ||
  second=$?
check "a second make run while the port is taken" "$second $(cat "$scratch/second")" \
  "1 make run: port 3000 is taken, so the service cannot listen there; it is held by:
  pid $service_pid ($SERVICE_BIN)
make run: end that process (or stop the make run that it belongs to), then run make run again"
check "no engine started for the second" "$(ls -A "$other_dir" 2>/dev/null)" ""
# A user who may not look into the holder's descriptors learns how to find it.
second=0
env -u DOCKER_HOST SERVICE_BIN="$nobody_bin" "${as_nobody[@]}" "$nobody_source/scripts/make/run.sh" \
  >/dev/null 2>"$scratch/second" </dev/null || second=$?
check "the port taken by another user's process" "$second $(sed -n 2p "$scratch/second")" \
  "1   a process that this user cannot see (as root, ss -ltnp 'sport = :3000' names it)"
# SIGTERM to its whole group, as `timeout 3 make run` sends it: the service
# gets it once, forwarded by make run, and its stop cuts nothing.
stop_run TERM "-$run_pid"
check "ended by SIGTERM to its group" "$ended" 143
check "the service stopped without cutting" "$(grep -F 'shutdown:' "$scratch/err" || true)" ""

echo "--- an engine that the user named does not answer"
unset DOCKER_HOST
# A context whose engine is nowhere, for DOCKER_CONTEXT and for the current context.
named_config=$scratch/named-config
mkdir -p "$named_config"
DOCKER_CONFIG=$named_config docker context create nowhere --docker "host=unix://$scratch/nowhere.sock" >/dev/null
current_config=$scratch/current-config
cp -r "$named_config" "$current_config"
DOCKER_CONFIG=$current_config docker context use nowhere >/dev/null
# settings | how make run names the engine | the docker CLI's message (a pattern)
while IFS='|' read -r settings named message; do
  # shellcheck disable=SC2086 # the settings are words without blanks.
  run_alone $settings
  check "status with $settings" "$status" 1
  check_match "what make run says with $settings" "$err" \
    "^make run: the engine named by $(literal "$named") does not answer: $message"
  check_match "how to go on with $settings" "$err" \
    "^make run: start that engine, or name one that answers; .*unset DOCKER_HOST DOCKER_CONTEXT, docker context use default"
done <<EOF
DOCKER_HOST=tcp://127.0.0.1:2375|DOCKER_HOST=tcp://127.0.0.1:2375|Cannot connect to the Docker daemon at tcp://127\.0\.0\.1:2375\.
DOCKER_CONFIG=$named_config DOCKER_CONTEXT=nowhere|DOCKER_CONTEXT=nowhere|Cannot connect to the Docker daemon at unix://$(literal "$scratch")/nowhere\.sock\.
DOCKER_CONTEXT=no-such-context|DOCKER_CONTEXT=no-such-context|.*context "no-such-context"
DOCKER_CONFIG=$current_config|the current context nowhere|Cannot connect to the Docker daemon at unix://$(literal "$scratch")/nowhere\.sock\.
EOF
check "no private engine for a named one" "$(ls -A "$RUN_ENGINE_DIR") $(leftovers)" " "

echo "--- not as root, docker.io installed, podman on PATH"
# An ordinary user's PATH leaves out /usr/sbin, where docker.io puts dockerd.
# A podman beside (never run) must not win over the installed dockerd.
[ -x /usr/sbin/dockerd ] || { echo "FAILED: the engine tests' docker.io left no /usr/sbin/dockerd"; exit 1; }
user_tools=$scratch/user-tools
mkdir -p "$user_tools"
printf '#!/bin/sh\necho "podman was run: $*" >&2\nexit 1\n' >"$user_tools/podman"
chmod 0755 "$user_tools/podman"
env --default-signal=INT unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
  "${hide_host_engine[@]}" env SERVICE_BIN="$nobody_bin" PATH="$user_tools:/usr/local/bin:/usr/bin:/bin" \
  "${as_nobody[@]}" "$nobody_source/scripts/make/run.sh" \
  >/dev/null 2>"$scratch/err" </dev/null &
run_pid=$!
# It serves in its network namespace, each call saying why docker failed.
in_its_net() { nsenter --net="/proc/$run_pid/ns/net" -- "$@"; }
await_serving "$scratch/err" in_its_net || echo "FAILED: make run did not say that it serves, not as root"
err=$(cat "$scratch/err")
check_match "no engine, not as root" "$err" "^make run: no engine answers docker \\(Cannot connect to the Docker daemon[^)]*\\)\$"
check_match "what make run needs" "$err" \
  "^make run: a private engine starts only as root .*: run sudo make run, or start an engine that this user can reach .* or set DOCKER_HOST"
check_match "it serves anyway" "$err" "^make run: serving anyway"
check "neither Podman nor a private engine when not root" \
  "$(ls -A "$RUN_ENGINE_DIR") $(leftovers) $(grep -i podman "$scratch/err" || true)" "  "
answer=$(in_its_net curl -s -w '\n%{http_code}' http://localhost:3000/service)
check "GET /service not as root: its status and error" "$(tail -n 1 <<<"$answer") $(head -n 1 <<<"$answer")" \
  "500 exit status 1"
check_match "GET /service not as root: the docker CLI's reason" "$(sed -n 2p <<<"$answer")" "^Cannot connect to the Docker daemon"
stop_run TERM

echo "--- no engine named: a private one"
start_run
err=$(cat "$scratch/err")
check_match "why a private engine" "$err" \
  "^make run: no engine answers docker \\(Cannot connect to the Docker daemon at unix:///var/run/docker.sock\\..*\\); starting a private one in $(literal "$RUN_ENGINE_DIR")\$"
check_match "which engine, and how to use one's own" "$err" \
  "^make run: using the private engine at unix://$(literal "$run_sockets")/docker.sock, .*to use your own engine instead, .*DOCKER_HOST"
remove_line="make run: to remove TempContainer from this engine, paste: DOCKER_HOST=unix://$run_sockets/docker.sock docker rm TempContainer"
check "the line to paste, after the serving line" "$(grep -A1 -xF "$serving_line" <<<"$err" | tail -n 1)" "$remove_line"
check "no test's words in make run's" "$(grep -v '^make run: ' <<<"$err" || true)" ""
check "empty private engine" "$(curl -s http://localhost:3000/service)" null
check_match "POST /extension" "$(curl -s -X POST http://localhost:3000/extension)" '^[0-9a-f]{64}$'
check "GET /service after the start" "$(curl -s http://localhost:3000/service)" \
  '[{"image":"hello-world","name":"TempContainer"}]'
check_match "the name taken, in the engine's words" "$(curl -s -X POST http://localhost:3000/extension)" \
  '^docker: Error response from daemon: Conflict\. The container name "/TempContainer" is already in use'
# The line pasted as it stands frees the name.
pasted=${remove_line#make run: to remove TempContainer from this engine, paste: }
check "the pasted line" "$(env -u DOCKER_HOST sh -c "$pasted" 2>&1)" TempContainer
check "no container after the pasted line" "$(curl -s http://localhost:3000/service)" null
# A second make run (here in a network of its own, so that the port is free)
# may not take over the private engine of the first.
run_alone DOCKER_CONFIG="$DOCKER_CONFIG"
check "a second make run on the same engine" "$status $(tail -n 1 <<<"$err")" \
  "1 make run: another make run is using the private engine in $RUN_ENGINE_DIR; end that one first"
check "the first still serves" "$(curl -s -o /dev/null -w '%{http_code}' http://localhost:3000/service)" 200
stop_run INT
check "Ctrl-C ends it by SIGINT" "$ended" 130
check "nothing left of the private engine" "$(leftovers)" ""
check "the other engine still answers" \
  "$(docker -H "$(cat "$ENGINE_DIR/docker-host")" info >/dev/null 2>&1 && echo answers)" answers

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; make run's standard error:"
  cat "$scratch/err"
  exit 1
fi
echo "make run: all checks passed"
