#!/usr/bin/env bash
# Starts a private container engine for the tests, with everything under DIR:
#   DIR/docker.sock   its API socket (talk to it with docker -H unix://DIR/docker.sock)
#   DIR/dockerd.pid   its process id, by which scripts/test-engine-stop.sh ends it
#   DIR/dockerd.log   its log, of the latest start
#   DIR/engine-data, DIR/engine-run   its state, removed by the stop script
# The engine runs in network and mount namespaces of its own, so it leaves the
# host's forwarding, firewall and mount table alone, and it never touches the
# host's engine or its socket. It holds one image, hello-world:latest, built
# here from scripts/test-engine-hello.c, since no registry may be reachable.
#
# Quiet when the engine answers, whether it was started now or was running.
# As root it installs docker.io, gcc and libc6-dev when missing.
# Exit status: 0 when the engine answers; 77 when it cannot run on this machine
# (not root, packages not installable, the daemon does not come up), with the
# reason on standard error and in DIR/skipped; 1 on any other error. With
# REQUIRE_ENGINE_TESTS=1 the case of 77 is an error too.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd -P)
if [ "$dir" = / ]; then
  echo "test engine: refusing to keep an engine's state in /" >&2
  exit 1
fi
sock=$dir/docker.sock
pidfile=$dir/dockerd.pid
log=$dir/dockerd.log
source_c=$here/test-engine-hello.c
rm -f "$dir/skipped"

fail() {
  echo "test engine: $*" >&2
  exit 1
}

# The engine cannot run here: a skip for the tests unless they are required.
cannot() {
  if [ "${REQUIRE_ENGINE_TESTS:-}" = 1 ]; then
    fail "$* (REQUIRE_ENGINE_TESTS=1)"
  fi
  echo "$*" >"$dir/skipped"
  echo "test engine: $*" >&2
  exit 77
}

# What to do about the daemon's last words, for the line that says it failed.
advice() {
  case $1 in
  *"cannot change root filesystem propagation"*)
    echo "the root directory is not a mount point (a chroot?): bind-mount the root onto itself (mount --bind ROOT ROOT) before entering it, and mount /proc, /sys and /dev in it" ;;
  *cgroup*)
    echo "the engine needs the cgroup hierarchy: mount /sys (with /sys/fs/cgroup) where the tests run" ;;
  *)
    echo "the engine needs root, /proc, /sys with its cgroups, and /dev" ;;
  esac
}

# The Docker CLI aimed at this engine alone, whatever the caller's settings.
engine() {
  env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker -H "unix://$sock" "$@"
}

answers() {
  [ -S "$sock" ] && engine info >/dev/null 2>&1
}

# The pid of this directory's dockerd, if it runs.
engine_pid() {
  local pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] || return 1
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "--exec-root $dir/engine-run " || return 1
  echo "$pid"
}

missing_packages() {
  local need=()
  command -v dockerd >/dev/null || need+=(docker.io)
  if ! command -v docker >/dev/null && [ ${#need[@]} -eq 0 ]; then need+=(docker.io); fi
  if [ ! -s "$dir/image/rootfs.tar" ] || [ "$source_c" -nt "$dir/image/rootfs.tar" ]; then
    command -v gcc >/dev/null || need+=(gcc)
    # gcc names the file back unchanged when it has no static C library.
    if ! command -v gcc >/dev/null || [ "$(gcc -print-file-name=libc.a)" = libc.a ]; then need+=(libc6-dev); fi
  fi
  echo "${need[*]}"
}

install_packages() {
  local need
  need=$(missing_packages)
  [ -z "$need" ] && return 0
  command -v apt-get >/dev/null || cannot "missing $need and no apt-get to install them; install $need by hand"
  export DEBIAN_FRONTEND=noninteractive
  local lock=(-o DPkg::Lock::Timeout=600) start
  echo "test engine: installing $need with apt-get (log in $dir/install.log)" >&2
  start=$(date +%s)
  # A fresh machine has no package lists yet; an install without them finds nothing.
  # shellcheck disable=SC2086
  if ! apt-get install -y "${lock[@]}" --no-install-recommends $need >>"$dir/install.log" 2>&1; then
    if ! apt-get update -qq "${lock[@]}" >>"$dir/install.log" 2>&1 ||
      ! apt-get install -y "${lock[@]}" --no-install-recommends $need >>"$dir/install.log" 2>&1; then
      cannot "could not install $need (see $dir/install.log); check the apt sources and the network, or install $need by hand"
    fi
  fi
  echo "test engine: installed $need in $(($(date +%s) - start)) s" >&2
}

# Builds the image's file tree once and imports it into the engine.
load_image() {
  engine image inspect hello-world:latest >/dev/null 2>&1 && return 0
  local img=$dir/image
  if [ ! -s "$img/rootfs.tar" ] || [ "$source_c" -nt "$img/rootfs.tar" ]; then
    mkdir -p "$img/root"
    gcc -static -Os -s -o "$img/root/hello" "$source_c" 2>"$img/gcc.log" ||
      fail "could not build the hello-world program: $(cat "$img/gcc.log")"
    tar --owner=0 --group=0 -C "$img/root" -cf "$img/rootfs.tar.new" hello
    mv "$img/rootfs.tar.new" "$img/rootfs.tar"
  fi
  engine image import --change 'CMD ["/hello"]' "$img/rootfs.tar" hello-world:latest >/dev/null 2>"$img/import.log" ||
    fail "could not import the hello-world image: $(cat "$img/import.log")"
}

if engine_pid >/dev/null && answers; then
  load_image
  exit 0
fi

[ "$(id -u)" -eq 0 ] || cannot "the private container engine needs root (dockerd, namespaces, mounts); run the tests as root or with sudo"
# Unix socket paths are limited to 107 bytes; containerd's is the longest.
longest="$dir/engine-run/containerd/containerd.sock.ttrpc"
[ ${#longest} -le 107 ] || fail "$dir is too long a path for the engine's sockets; use a shorter one"
install_packages
command -v docker >/dev/null || cannot "no docker command after installing docker.io"

# Whatever an earlier run left behind goes first: a dead daemon's files, mounts.
"$here/test-engine-stop.sh" "$dir"

mkdir -p "$dir/engine-data" "$dir/engine-run"
# Its own configuration file, so settings of the host's engine do not apply.
echo '{}' >"$dir/daemon.json"
# In its own mount namespace the daemon sees an empty /run/containerd: it
# starts a containerd of its own instead of joining the host's, and its
# mounts and shim sockets vanish with it.
mkdir -p /run/containerd
# Each start begins a new log.
: >"$log"
setsid unshare --net --mount --propagation private sh -c '
  mount -t tmpfs -o mode=0700 test-engine /run/containerd || exit 1
  exec "$@"' sh \
  dockerd --config-file "$dir/daemon.json" \
  --data-root "$dir/engine-data" --exec-root "$dir/engine-run" \
  --pidfile "$pidfile" --host "unix://$sock" \
  --bridge=none --iptables=false --ip-masq=false --shutdown-timeout 2 --log-level warn \
  </dev/null >>"$log" 2>&1 &
starter=$!

# Up within 30 s or not at all; the daemon usually needs about a second.
for _ in $(seq 300); do
  if answers; then break; fi
  if ! kill -0 "$starter" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! answers; then
  why=$(tail -n 1 "$log")
  "$here/test-engine-stop.sh" "$dir" || true
  cannot "dockerd did not start: ${why:-no output} (see $log); $(advice "$why")"
fi
load_image
