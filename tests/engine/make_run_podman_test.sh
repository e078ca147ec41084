#!/usr/bin/env bash
# make run (scripts/make/run.sh) on a machine whose engine is Podman: with no
# engine that docker reaches, no dockerd installed and podman on PATH, it
# says so, serves that Podman's containers through a docker command of its
# own that runs podman, starts no private engine, installs nothing and leaves
# Podman's settings as they were. The user's Podman is the Podman fixture's
# rootful one (scripts/engine/podman-start.sh), reached as `podman` by its
# wrapper; PATH leaves dockerd out, and the system folders, where make run
# looks too, hold none. Runs in network and mount namespaces of its own (port
# 3000 free, the host's engine socket and dockerd hidden); exits 77 (a
# skip) where the fixture found that Podman cannot run.
set -euo pipefail

: "${SOURCE_DIR:?}" "${PODMAN_DIR:?}" "${SERVICE_BIN:?}"
if [ -s "$PODMAN_DIR/skipped" ]; then
  echo "make run with Podman skipped: $(cat "$PODMAN_DIR/skipped")"
  exit 77
fi
# The rest runs where port 3000 and the engine's default socket are its own.
if [ "${MAKE_RUN_PODMAN_INSIDE:-}" != 1 ]; then
  # shellcheck disable=SC2016 # the inner shell expands its own arguments.
  exec env MAKE_RUN_PODMAN_INSIDE=1 unshare --net --mount --propagation private sh -c '
    ip link set lo up || exit 1
    if [ -e /var/run/docker.sock ]; then mount --bind /dev/null /var/run/docker.sock || exit 1; fi
    for d in /usr/local/sbin /usr/sbin /sbin /usr/local/bin /usr/bin /bin; do
      if [ -f "$d/dockerd" ]; then mount --bind /dev/null "$d/dockerd" || exit 1; fi
    done
    exec "$@"' sh "$0" "$@"
fi
# shellcheck source=scripts/lib/test-checks.sh
. "$SOURCE_DIR/scripts/lib/test-checks.sh"

scratch=$(mktemp -d)
run_pid=
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid"
    wait "$run_pid" || true
  fi
  "$PODMAN_DIR/rootful/bin/docker" container rm -f TempContainer made-by-podman >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The user's tools: podman (the fixture's), and every command of the system
# folders but dockerd.
tools=$scratch/tools
mkdir -p "$tools"
ln -s "$PODMAN_DIR/rootful/bin/docker" "$tools/podman"
for d in /usr/local/sbin /usr/sbin /sbin; do
  for f in "$d"/*; do
    name=$(basename "$f")
    [ "$name" != dockerd ] && [ ! -e "$tools/$name" ] && ln -s "$f" "$tools/$name"
  done
done
export PATH=$tools:/usr/local/bin:/usr/bin:/bin
unset DOCKER_HOST DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH
# A docker configuration of the test's own, which Podman reads too (for its
# registry logins).
export DOCKER_CONFIG=$scratch/docker-config
mkdir -p "$DOCKER_CONFIG"
echo '{}' >"$DOCKER_CONFIG/config.json"
# The binary in a tree of its own, where make run puts its wrapper beside it.
mkdir -p "$scratch/build"
cp "$SERVICE_BIN" "$scratch/build/container-api"
export SERVICE_BIN=$scratch/build/container-api
export RUN_ENGINE_DIR=$scratch/run-engine
settings_before=$(cat "$PODMAN_DIR"/rootful/conf/* | sha256sum)

podman container rm -f TempContainer made-by-podman >/dev/null 2>&1 || true
podman container create --name made-by-podman hello-world >/dev/null 2>&1

env --default-signal=INT "$SOURCE_DIR/scripts/make/run.sh" >"$scratch/out" 2>"$scratch/err" </dev/null &
run_pid=$!
serving_line="make run: serving http://localhost:3000/ (the dashboard; the API at /service and /extension); Ctrl-C stops it"
for _ in $(seq 300); do
  grep -qxF "$serving_line" "$scratch/err" && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
err=$(cat "$scratch/err")
check "the serving line, then the line to paste" "$(grep -A1 -xF "$serving_line" <<<"$err")" \
  "$serving_line
make run: to remove TempContainer from this engine, paste: podman rm TempContainer"
check_match "why Podman" "$err" \
  "^make run: no engine answers docker \\(Cannot connect to the Docker daemon.*\\), and there is no dockerd but Podman \\($tools/podman\\)\$"
check_match "which engine, and how to use another" "$err" \
  "^make run: using Podman as this user \\(root\\) with its own settings, through the docker command $scratch/build/run-podman/bin/docker; .*DOCKER_HOST"
check "GET /service" "$(curl -s http://localhost:3000/service)" \
  '[{"image":"localhost/hello-world:latest","name":"made-by-podman"}]'
created=$(curl -s -X POST http://localhost:3000/extension)
check_match "POST /extension" "$created" '^[0-9a-f]{64}$'
check "TempContainer in Podman" "$(podman container inspect --format '{{.Id}}' TempContainer 2>/dev/null)" "$created"
check_match "a second start, refused in Podman's words" "$(curl -s -X POST http://localhost:3000/extension)" \
  'the container name "TempContainer" is already in use'
kill -INT "$run_pid"
ended=0
wait "$run_pid" || ended=$?
run_pid=
check "Ctrl-C ends it by SIGINT" "$ended" 130
check "no private engine, nothing installed" \
  "$(ls -A "$RUN_ENGINE_DIR" 2>/dev/null; grep -E 'private|install' "$scratch/err")" ""
check "Podman's settings unchanged" "$(cat "$PODMAN_DIR"/rootful/conf/* | sha256sum)" "$settings_before"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; make run's standard error:"
  cat "$scratch/err"
  exit 1
fi
echo "make run with Podman: all checks passed"
