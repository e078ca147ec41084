#!/usr/bin/env bash
# Deploys packaging/stack.yml on a swarm of three private nodes and checks
# that each node's service speaks for that node alone:
#
#   scripts/engine/swarm-test.sh [--when-required] [--image=TAR] WORKDIR
#
# Each node is a dockerd of its own (data under WORKDIR/nodeN) in network and
# mount namespaces of its own, with a tmpfs over /run there (so its socket is
# the node's /var/run/docker.sock, which the stack mounts into its task, and
# the host's /run is never touched), without a default bridge or firewall
# rules. The nodes' eth0 are veth pairs to a bridge in a namespace of the
# test's own, on 10.213.47.0/24 (node N at 10.213.47.N, the test's side at
# .254), so nothing of the swarm or of the services listens on the host's
# network. Node 1 initialises the swarm, the others join; each loads the
# image from TAR (default build-image/container-api-image.tar of make image,
# built first when missing) and the hello-world image. Then, for each node,
# GET /service lists its own containers and no other node's; POST /extension
# on node 2 starts TempContainer on node 2 alone; a killed task is replaced;
# and after `docker stack rm` no process of the service is left. Everything
# stops at the end, also after a failure.
# With --when-required (make test) it runs only when REQUIRE_ENGINE_TESTS=1;
# exit status 77 means skipped.
set -euo pipefail

tag=swarm
fail_word=FAILED:
usage_args="[--when-required] [--image=TAR] WORKDIR"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
when_required=
work=
image_tar=
for arg in "$@"; do
  case $arg in
  --when-required) when_required=1 ;;
  --image=*) image_tar=${arg#--image=} ;;
  -*) unknown_argument "$arg" ;;
  *) work=$arg ;;
  esac
done
[ -n "$work" ] || usage
work=$(realpath -m "$work")
image_tar=$(realpath -m "${image_tar:-$source_dir/build-image/container-api-image.tar}")
started=$(date +%s)
net=10.213.47
nodes=(1 2 3)
stack=container-api
service=${stack}_container-api

# When the swarm cannot run here, cannot leaves the reason for the tests' skip report.
skip_file=$work/skipped
mkdir -p "$work"
rm -f "$skip_file"
[ -z "$when_required" ] || [ "${REQUIRE_ENGINE_TESTS:-}" = 1 ] ||
  cannot "it makes a swarm of three private engines; REQUIRE_ENGINE_TESTS=1 (as in CI) runs it"
[ "$(id -u)" -eq 0 ] || cannot "the swarm's private engines need root"
"$source_dir/scripts/install/apt-install.sh" docker.io iproute2 curl gcc libc6-dev >"$work/install.log" 2>&1 ||
  cannot "could not install what the swarm needs: $(tail -n 1 "$work/install.log")"

# A short folder for the nodes' sockets, which a deep WORKDIR would make too
# long for a Unix socket's path.
sockets=/tmp/swarm-ca/$(printf '%s' "$work" | sha256sum | cut -c1-12)

# The processes of the test: the hub's holder and, per node, its holder and
# its dockerd.
hub=
declare -A holder=() daemon=()

in_hub() { nsenter --net="/proc/$hub/ns/net" -- "$@"; }
node() {
  env -u DOCKER_HOST -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH \
    docker -H "unix://$sockets/node$1.sock" "${@:2}"
}
# An HTTP request from the test's side of the bridge to node $1.
http() {
  local n=$1
  shift
  in_hub curl -sS --max-time 20 "$@" "http://$net.$n:3000${path:-/}"
}

# The pids of every process in the mount namespace of pid $1, itself too.
namespace_members() {
  local ns p
  ns=$(readlink "/proc/$1/ns/mnt" 2>/dev/null) || return 0
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ] && echo "${p#/proc/}"
  done
  return 0
}

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

cleanup() {
  local rc=$? n members
  for n in "${nodes[@]}"; do
    if [ -n "${daemon[$n]:-}" ] && kill -0 "${daemon[$n]}" 2>/dev/null; then
      kill -TERM "${daemon[$n]}"
      wait_gone "${daemon[$n]}" 200 || kill -KILL "${daemon[$n]}" 2>/dev/null || true
    fi
    # Whatever the daemon left (containerd, shims, tasks) shares its namespace.
    if [ -n "${holder[$n]:-}" ]; then
      members=$(namespace_members "${holder[$n]}")
      # shellcheck disable=SC2086 # one pid a word.
      [ -z "$members" ] || kill -KILL $members 2>/dev/null || true
      wait_gone "${holder[$n]}" 50 || true
    fi
  done
  if [ -n "$hub" ]; then
    kill -KILL "$hub" 2>/dev/null || true
    wait_gone "$hub" 50 || true
  fi
  # The nodes' mounts were in their own namespaces and went with them.
  rm -rf "$sockets" "$work"/node*/data 2>/dev/null || { say "could not remove the nodes' data"; rc=1; }
  rmdir /tmp/swarm-ca 2>/dev/null || true
  say "done in $(($(date +%s) - started)) s"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The image of make image, built when missing.
if [ ! -s "$image_tar" ]; then
  say "no image at $image_tar: building it (make image)"
  "$source_dir/scripts/make/build-image.sh" "$(dirname "$image_tar")" >"$work/build-image.log" 2>&1 ||
    { tail -n 5 "$work/build-image.log" >&2; fail "the image did not build (see $work/build-image.log)"; }
fi

# The hello-world image that POST /extension runs, as the engine fixture makes it.
hello=$work/hello
if [ ! -s "$hello/rootfs.tar" ] || [ "$source_dir/scripts/engine/hello.c" -nt "$hello/rootfs.tar" ]; then
  mkdir -p "$hello/root"
  gcc -static -Os -s -o "$hello/root/hello" "$source_dir/scripts/engine/hello.c" 2>"$hello/gcc.log" ||
    fail "could not build the hello-world program: $(cat "$hello/gcc.log")"
  tar --owner=0 --group=0 -C "$hello/root" -cf "$hello/rootfs.tar" hello
fi

say "making the bridge and three nodes on $net.0/24"
mkdir -p "$sockets"
# The background processes are disowned: their ends are the test's own doing,
# which the shell need not announce.
unshare --net sleep infinity &
hub=$!
disown "$hub"
for _ in $(seq 50); do
  [ "$(readlink "/proc/$hub/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.02
done
in_hub ip link add swarm0 type bridge
in_hub ip addr add "$net.254/24" dev swarm0
in_hub ip link set swarm0 up
in_hub ip link set lo up
for n in "${nodes[@]}"; do
  mkdir -p "$work/node$n/data"
  : >"$work/node$n/dockerd.log"
  # The node's namespaces, held by a process of their own; its /run is a
  # tmpfs there.
  # shellcheck disable=SC2016 # the inner shell expands its own arguments.
  unshare --net --mount --propagation private sh -c 'mount -t tmpfs -o mode=0755 "swarm-node$1" /run &&
    exec sleep infinity' sh "$n" &
  holder[$n]=$!
  disown "${holder[$n]}"
  for _ in $(seq 100); do
    grep -q " /run .*swarm-node$n" "/proc/${holder[$n]}/mountinfo" 2>/dev/null && break
    sleep 0.02
  done
  in_hub ip link add "node$n" type veth peer name eth0 netns "/proc/${holder[$n]}/ns/net"
  in_hub ip link set "node$n" master swarm0 up
  nsenter --target "${holder[$n]}" --net -- ip addr add "$net.$n/24" dev eth0
  nsenter --target "${holder[$n]}" --net -- ip link set eth0 up
  nsenter --target "${holder[$n]}" --net -- ip link set lo up
  # Its engine answers on the node's /var/run/docker.sock (the tmpfs) and on
  # a socket that the test reaches.
  echo '{}' >"$work/node$n/daemon.json"
  # Entering a mount namespace sets the root to that namespace's own, which
  # inside a chroot is the outer tree: --root and --wd keep the holder's.
  setsid nsenter --target "${holder[$n]}" --net --mount --root --wd=/ -- dockerd --config-file "$work/node$n/daemon.json" \
    --data-root "$work/node$n/data" --host unix:///var/run/docker.sock --host "unix://$sockets/node$n.sock" \
    --bridge=none --iptables=false --ip-masq=false --shutdown-timeout 2 --log-level warn \
    </dev/null >>"$work/node$n/dockerd.log" 2>&1 &
  daemon[$n]=$!
  disown "${daemon[$n]}"
done
for n in "${nodes[@]}"; do
  for _ in $(seq 300); do
    node "$n" info >/dev/null 2>&1 && break
    kill -0 "${daemon[$n]}" 2>/dev/null || break
    sleep 0.1
  done
  node "$n" info >/dev/null 2>&1 ||
    cannot "the dockerd of node $n did not start: $(tail -n 1 "$work/node$n/dockerd.log") (see $work/node$n/dockerd.log)"
done

say "forming the swarm and loading the images"
node 1 swarm init --advertise-addr "$net.1" --listen-addr "$net.1:2377" >/dev/null ||
  fail "swarm init failed on node 1"
token=$(node 1 swarm join-token -q worker)
for n in 2 3; do
  node "$n" swarm join --advertise-addr "$net.$n" --listen-addr "$net.$n:2377" --token "$token" "$net.1:2377" \
    >/dev/null || fail "node $n could not join the swarm"
done
for n in "${nodes[@]}"; do
  node "$n" image load -q -i "$image_tar" >/dev/null || fail "node $n could not load $image_tar"
  node "$n" image import --change 'CMD ["/hello"]' "$hello/rootfs.tar" hello-world:latest >/dev/null ||
    fail "node $n could not import hello-world"
  # A container that belongs to this node alone, for its listing.
  node "$n" container create --name "only-on-node$n" hello-world >/dev/null
done
ready=$(node 1 node ls --format '{{.Status}}' | grep -c '^Ready$' || true)
[ "$ready" = 3 ] || fail "the swarm has $ready ready nodes, not 3: $(node 1 node ls)"

# The one running task of the service on node $1: its container's id.
task_of() {
  node "$1" container ls -q --no-trunc --filter "label=com.docker.swarm.service.name=$service" --filter status=running
}
# Waits until node $1 runs a task other than $2 and it answers; prints its id.
await_task() {
  local id
  for _ in $(seq 600); do
    id=$(task_of "$1")
    if [ -n "$id" ] && [ "$id" != "${2:-}" ] && path=/ http "$1" -o /dev/null 2>/dev/null; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The health check runs through docker exec, which fails in an engine whose
# root is not the root of its mount namespace (one inside a chroot; CI's
# fresh root is entered by pivot_root, so exec works there; see
# scripts/make/build-image.sh): there every task would turn unhealthy after
# half a minute and be replaced while the checks run. So where exec fails in
# a container of the image, the stack goes out with the health check off,
# and this says so; with REQUIRE_ENGINE_TESTS=1 that is a failure instead.
files=(-c "$source_dir/packaging/stack.yml")
health=on
node 1 container run -d --name exec-probe --entrypoint /bin/sleep container-api:latest 60 >/dev/null ||
  fail "could not run a container of the image on node 1"
if ! node 1 container exec exec-probe true >"$work/exec.log" 2>&1; then
  why="docker exec fails in these engines ($(head -c 200 "$work/exec.log"))"
  [ "${REQUIRE_ENGINE_TESTS:-}" != 1 ] || fail "$why, so the image's health check cannot run (REQUIRE_ENGINE_TESTS=1)"
  say "note: $why, so the stack goes out without its health check"
  printf 'version: "3.8"\nservices:\n  container-api:\n    healthcheck:\n      disable: true\n' >"$work/no-health.yml"
  files+=(-c "$work/no-health.yml")
  health=off
fi
node 1 container rm -f exec-probe >/dev/null

say "deploying packaging/stack.yml"
node 1 stack deploy --resolve-image never "${files[@]}" "$stack" >"$work/deploy.log" 2>&1 ||
  fail "docker stack deploy failed: $(cat "$work/deploy.log")"
declare -A task=()
for n in "${nodes[@]}"; do
  task[$n]=$(await_task "$n") ||
    fail "node $n runs no answering task: $(node 1 service ps --no-trunc "$service" 2>&1 | tail -n 3)"
done
say "ok: one task on each node, answering on its own address"

# Each node's listing holds its own containers, the task among them, and no
# other node's.
for n in "${nodes[@]}"; do
  body=$(path=/service http "$n") || fail "GET /service on node $n got no answer"
  name=$(node "$n" container inspect --format '{{.Name}}' "${task[$n]}")
  [[ $body == *"{\"image\":\"hello-world\",\"name\":\"only-on-node$n\"}"* ]] ||
    fail "node $n does not list its own container only-on-node$n: $body"
  [[ $body == *"\"name\":\"${name#/}\"}"* ]] || fail "node $n does not list its own task ${name#/}: $body"
  for m in "${nodes[@]}"; do
    [ "$m" = "$n" ] || [[ $body != *"only-on-node$m"* ]] || fail "node $n lists node $m's container: $body"
  done
done
say "ok: GET /service on each node lists that node's containers alone"

created=$(path=/extension http 2 -X POST)
[[ $created =~ ^[0-9a-f]{64}$ ]] || fail "POST /extension on node 2 answered '$created'"
[ "$(node 2 container inspect --format '{{.Id}}' TempContainer)" = "$created" ] ||
  fail "node 2 holds no TempContainer $created"
for n in 1 3; do
  ! node "$n" container inspect TempContainer >/dev/null 2>&1 || fail "node $n holds a TempContainer too"
done
say "ok: POST /extension on node 2 started TempContainer on node 2 alone"

# A task killed is a failure, which the restart policy answers with a new one.
node 3 container kill "${task[3]}" >/dev/null || fail "could not kill the task on node 3"
replaced=$(await_task 3 "${task[3]}") || fail "node 3 got no new task after its task was killed"
say "ok: the killed task on node 3 was replaced (${replaced:0:12} for ${task[3]:0:12})"

# The image's health check is in force: the first task turns healthy.
if [ "$health" = on ]; then
  for _ in $(seq 300); do
    state=$(node 1 container inspect --format '{{if .State.Health}}{{.State.Health.Status}}{{end}}' "${task[1]}")
    [ "$state" = healthy ] && break
    sleep 0.1
  done
  [ "$state" = healthy ] || fail "the task on node 1 is '$state', not healthy"
  say "ok: the image's health check runs, and the task on node 1 is healthy"
fi

# Nothing of the swarm or of the services listens on the host's own network.
# Ports in the kernel's tables are hexadecimal: 3000, 2377 and 7946; 0A is
# a listening socket.
host_listeners=$(awk 'NR > 1 && $4 == "0A" && $2 ~ /:(0BB8|0949|1F0A)$/ { print $2 }' /proc/net/tcp /proc/net/tcp6)
[ -z "$host_listeners" ] || fail "the host's own network has listeners of the swarm or the service: $host_listeners"

node 1 stack rm "$stack" >/dev/null || fail "docker stack rm failed"
for n in "${nodes[@]}"; do
  for _ in $(seq 300); do
    [ -z "$(node "$n" container ls -aq --filter "label=com.docker.swarm.service.name=$service")" ] && break
    sleep 0.1
  done
  [ -z "$(node "$n" container ls -aq --filter "label=com.docker.swarm.service.name=$service")" ] ||
    fail "node $n still holds the service's containers after docker stack rm"
done
left=
for p in /proc/[0-9]*; do
  [ "$(cat "$p/comm" 2>/dev/null)" = container-api ] || continue
  for n in "${nodes[@]}"; do
    [ "$(readlink "$p/ns/net")" = "$(readlink "/proc/${holder[$n]}/ns/net")" ] && left+=" ${p#/proc/}"
  done
done
[ -z "$left" ] || fail "processes of the service remain after docker stack rm:$left"
say "ok: after docker stack rm no task and no process of the service is left"
