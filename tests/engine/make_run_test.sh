#!/usr/bin/env bash
# make run's engine choice (scripts/run.sh), as a user meets it: with an
# engine that docker reaches (the engine tests' private one stands in for the
# user's own) the service uses it and starts nothing; with none, the service
# gets a private engine of its own that is gone, with its processes and
# mounts, once a signal has ended the service. Needs what the engine tests
# need; exits 77 (a skip) where their start script found the engine cannot run.
set -euo pipefail

: "${SOURCE_DIR:?}" "${ENGINE_DIR:?}" "${RUN_ENGINE_DIR:?}" "${SERVICE_BIN:?}"
if [ -s "$ENGINE_DIR/skipped" ]; then
  echo "make run tests skipped: $(cat "$ENGINE_DIR/skipped")"
  exit 77
fi
export SERVICE_BIN RUN_ENGINE_DIR
unset DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH
scratch=$(mktemp -d)
run_pid=
failures=0

cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid"
    wait "$run_pid" || true
  fi
  "$SOURCE_DIR/scripts/test-engine-stop.sh" "$RUN_ENGINE_DIR" || true
  rm -rf "$scratch"
}
trap cleanup EXIT

check() {
  local what=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAILED: $what"
    echo "  got:  $got"
    echo "  want: $want"
    failures=$((failures + 1))
  fi
}

check_match() {
  local what=$1 got=$2 pattern=$3
  if ! grep -qE -- "$pattern" <<<"$got"; then
    echo "FAILED: $what"
    echo "  got:  $got"
    echo "  want: a match of $pattern"
    failures=$((failures + 1))
  fi
}

# Starts make run's script with SIGINT as a terminal would deliver it (a
# background job of a script would ignore it), and waits until it serves.
start_run() {
  env --default-signal=INT "$SOURCE_DIR/scripts/run.sh" >"$scratch/out" 2>"$scratch/err" </dev/null &
  run_pid=$!
  for _ in $(seq 600); do
    curl -s -o /dev/null http://localhost:3000/ && return 0
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAILED: make run did not serve; its standard error:"
  cat "$scratch/err"
  exit 1
}

# Ends it with a signal and waits for it; its exit status lands in ended.
stop_run() {
  kill -s "$1" "$run_pid"
  ended=0
  wait "$run_pid" || ended=$?
  run_pid=
}

# The processes and mounts that name the private engine's directory.
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF -- "$RUN_ENGINE_DIR/" && echo "process ${p#/proc/}"
  done
  grep -F -- "$RUN_ENGINE_DIR/" /proc/self/mountinfo || true
}

echo "--- an engine that docker reaches"
export DOCKER_HOST=unix://$ENGINE_DIR/docker.sock
start_run
check "the one line about the engine" "$(cat "$scratch/err")" \
  "make run: using the engine that docker reaches: DOCKER_HOST=$DOCKER_HOST, Docker $(docker version --format '{{.Server.Version}}')"
check "GET /service" "$(curl -s -o /dev/null -w '%{http_code}' http://localhost:3000/service)" 200
check "no private engine" "$(leftovers)" ""
stop_run TERM
check "ended by SIGTERM" "$ended" 143

echo "--- no engine answers"
export DOCKER_HOST=unix://$scratch/nothing-here.sock
start_run
err=$(cat "$scratch/err")
check_match "why a private engine" "$err" \
  "^make run: no engine answers docker \\(Cannot connect to the Docker daemon at $DOCKER_HOST\\..*\\); starting a private one in $RUN_ENGINE_DIR\$"
check_match "which engine, and how to use one's own" "$err" \
  "^make run: using the private engine at unix://$RUN_ENGINE_DIR/docker.sock, .*to use your own engine instead, .*DOCKER_HOST"
check "empty private engine" "$(curl -s http://localhost:3000/service)" null
check_match "POST /extension" "$(curl -s -X POST http://localhost:3000/extension)" '^[0-9a-f]{64}$'
check "GET /service after the start" "$(curl -s http://localhost:3000/service)" \
  '[{"image":"hello-world","name":"TempContainer"}]'
check_match "the name taken, in the engine's words" "$(curl -s -X POST http://localhost:3000/extension)" \
  '^docker: Error response from daemon: Conflict\. The container name "/TempContainer" is already in use'
# A second make run (here in a network of its own, so that the port is free)
# may not take over the private engine of the first.
second=0
unshare --net "$SOURCE_DIR/scripts/run.sh" >/dev/null 2>"$scratch/second" </dev/null || second=$?
check "a second make run on the same engine" "$second $(tail -n 1 "$scratch/second")" \
  "1 make run: another make run is using the private engine in $RUN_ENGINE_DIR; end that one first"
check "the first still serves" "$(curl -s -o /dev/null -w '%{http_code}' http://localhost:3000/service)" 200
stop_run INT
check "Ctrl-C ends it by SIGINT" "$ended" 130
check "nothing left of the private engine" "$(leftovers)" ""
check "the other engine still answers" \
  "$(docker -H "unix://$ENGINE_DIR/docker.sock" info >/dev/null 2>&1 && echo answers)" answers

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; make run's standard error:"
  cat "$scratch/err"
  exit 1
fi
echo "make run: all checks passed"
