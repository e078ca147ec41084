#!/usr/bin/env bash
# Starts a private container engine for the tests, with its state under DIR:
#   DIR/docker-host   the engine's address for DOCKER_HOST (unix://SOCKETS/docker.sock)
#   DIR/docker.sock   a link to its API socket, for a DIR short enough to reach it by
#   DIR/dockerd.pid   its process id, by which scripts/engine/stop.sh ends it
#   DIR/dockerd.log   its log, of the latest start
#   DIR/engine-data   its data, removed by the stop script
# Its sockets and exec root are in SOCKETS, /run/container-api-engine/HASH
# (scripts/lib/engine-paths.sh), where a socket's path fits however deep DIR
# lies; the stop script removes that folder too.
# With TEST_ENGINE_REMOTE=1 (the engine tests) it is also reached from afar:
#   DIR/tls/port      a loopback TCP port where it also answers over TLS with
#                     client certificates required (--tlsverify); DIR/tls holds
#                     the CA, the server's certificate for 127.0.0.1, and two
#                     client directories for DOCKER_CERT_PATH: client/ with a
#                     certificate of that CA, other-ca/ with one of another CA
#   DIR/ssh/port      a loopback port where sshd lets root in with the key
#                     DIR/ssh/id_ed25519 and runs docker against this engine;
#                     DIR/ssh/bin/ssh is an ssh that takes that key and
#                     DIR/ssh/known_hosts, for PATH (ssh reads the files of
#                     the passwd home, never of $HOME)
# Certificates and keys are made anew at each start of the daemon.
# With TEST_ENGINE_BRIDGE=1 the engine gets its default bridge network, with
# its NAT and forwarding rules inside its own network namespace, so that
# `docker run -p` publishes ports there (reach them through nsenter --net on
# the pid in DIR/dockerd.pid); without it containers get no network.
# The engine runs in network and mount namespaces of its own, so it leaves the
# host's forwarding, firewall and mount table alone, and it never touches the
# host's engine or its socket. It holds one image, hello-world:latest, built
# here from scripts/engine/hello.c, since no registry may be reachable.
#
# Quiet when the engine answers, whether it was started now or was running.
# As root it installs docker.io, gcc and libc6-dev when missing, and openssl
# and openssh-server for TEST_ENGINE_REMOTE=1, with no service of theirs
# started or left enabled (scripts/lib/quiet-install.sh).
# Exit status: 0 when the engine answers; 77 when it cannot run on this machine
# (not root, packages not installable, the daemon does not come up), with the
# reason on standard error and in DIR/skipped; 1 on any other error. With
# REQUIRE_ENGINE_TESTS=1 the case of 77 is an error too.
set -euo pipefail

tag="test engine"
# make run names itself (ENGINE_TAG): its user asked for no test, so
# nothing is skipped either.
if [ -n "${ENGINE_TAG:-}" ]; then
  tag=$ENGINE_TAG
  skip_word="the private engine cannot run here:"
fi
usage_args=DIR
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/engine-paths.sh
. "$source_dir/scripts/lib/engine-paths.sh"
# shellcheck source=scripts/lib/quiet-install.sh
. "$source_dir/scripts/lib/quiet-install.sh"
if [ $# -ne 1 ] || [ -z "$1" ]; then usage; fi
here=$source_dir/scripts/engine
mkdir -p "$1"
dir=$(cd "$1" && pwd -P)
[ "$dir" != / ] || fail "refusing to keep an engine's state in /"
sockets=$(engine_socket_dir "$dir")
exec_root=$sockets/engine-run
sock=$sockets/docker.sock
pidfile=$dir/dockerd.pid
log=$dir/dockerd.log
source_c=$here/hello.c
listen_c=$here/listen.c
listen_bin=$dir/bin/test-engine-listen
remote=${TEST_ENGINE_REMOTE:-}
tls=$dir/tls
ssh=$dir/ssh
# When the engine cannot run here, cannot leaves the reason for the tests' skip report.
skip_file=$dir/skipped
rm -f "$skip_file"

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

# The pid in a pid file, if that process runs and its command line holds
# the given words (so that a pid reused by another process does not count).
running_pid() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] || return 1
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "$2" || return 1
  echo "$pid"
}

# The pid of this directory's dockerd, if it runs.
engine_pid() { running_pid "$pidfile" "--exec-root $exec_root "; }

missing_packages() {
  local need=()
  command -v dockerd >/dev/null || need+=(docker.io)
  if ! command -v docker >/dev/null && [ ${#need[@]} -eq 0 ]; then need+=(docker.io); fi
  if [ "${TEST_ENGINE_BRIDGE:-}" = 1 ]; then command -v ip >/dev/null || need+=(iproute2); fi
  local build=
  if [ ! -s "$dir/image/rootfs.tar" ] || [ "$source_c" -nt "$dir/image/rootfs.tar" ]; then build=1; fi
  if [ "$remote" = 1 ]; then
    command -v openssl >/dev/null || need+=(openssl)
    [ -x /usr/sbin/sshd ] || need+=(openssh-server)
    command -v ssh >/dev/null || need+=(openssh-client)
    command -v ssh-keygen >/dev/null || need+=(openssh-client)
    if [ ! -x "$listen_bin" ] || [ "$listen_c" -nt "$listen_bin" ]; then build=1; fi
  fi
  if [ -n "$build" ]; then
    command -v gcc >/dev/null || need+=(gcc)
    # gcc names the file back unchanged when it has no static C library.
    if ! command -v gcc >/dev/null || [ "$(gcc -print-file-name=libc.a)" = libc.a ]; then need+=(libc6-dev); fi
  fi
  printf '%s\n' "${need[@]}" | sort -u | tr '\n' ' '
}

install_packages() {
  local need
  need=$(missing_packages)
  need=${need% }
  [ -z "$need" ] && return 0
  command -v apt-get >/dev/null || cannot "missing $need and no apt-get to install them; install $need by hand"
  export DEBIAN_FRONTEND=noninteractive
  local lock=(-o DPkg::Lock::Timeout=600) start
  say "installing $need with apt-get (log in $dir/install.log)"
  start=$(date +%s)
  # A fresh machine has no package lists yet; an install without them finds nothing.
  # shellcheck disable=SC2086
  if ! without_services apt-get install -y "${lock[@]}" --no-install-recommends $need >>"$dir/install.log" 2>&1; then
    if ! apt-get update -qq "${lock[@]}" >>"$dir/install.log" 2>&1 ||
      ! without_services apt-get install -y "${lock[@]}" --no-install-recommends $need >>"$dir/install.log" 2>&1; then
      cannot "could not install $need (see $dir/install.log); check the apt sources and the network, or install $need by hand"
    fi
  fi
  say "installed $need in $(($(date +%s) - start)) s"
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

# The helper that hands dockerd its TLS listener, built once.
build_listener() {
  [ -x "$listen_bin" ] && [ ! "$listen_c" -nt "$listen_bin" ] && return 0
  mkdir -p "$dir/bin"
  gcc -O2 -Wall -o "$listen_bin" "$listen_c" 2>"$dir/bin/gcc.log" ||
    fail "could not build the TLS listener: $(cat "$dir/bin/gcc.log")"
}

# Signs $1.csr with the CA in $2 (ca.pem, ca-key.pem) into $1.pem, for the
# extensions in $3.
sign() {
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2/ca.pem" -CAkey "$2/ca-key.pem" -CAcreateserial \
    -days 2 -sha256 -extfile "$1.ext" -out "$1.pem" 2>>"$tls/openssl.log"
}

# A CA in directory $1 named $2.
make_ca() {
  mkdir -p "$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -sha256 \
    -subj "/CN=$2" -keyout "$1/ca-key.pem" -out "$1/ca.pem" 2>>"$tls/openssl.log"
}

# A key and a certificate request $1-key.pem, $1.csr for the subject $2.
make_request() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
    -keyout "$1-key.pem" -out "$1.csr" 2>>"$tls/openssl.log"
}

# The certificates of this start: the engine's CA signs the server's and the
# good client's; a second CA signs the other client's, which the engine must
# refuse (that client still trusts the engine's CA, so only its own
# certificate is wrong).
make_certificates() {
  rm -rf "$tls"
  mkdir -p "$tls/client" "$tls/other-ca"
  : >"$tls/openssl.log"
  {
    make_ca "$tls/ca" "container-api test CA" &&
      make_ca "$tls/other" "another test CA" &&
      make_request "$tls/server" 127.0.0.1 &&
      sign "$tls/server" "$tls/ca" "subjectAltName=IP:127.0.0.1
extendedKeyUsage=serverAuth" &&
      make_request "$tls/client/cert" client &&
      sign "$tls/client/cert" "$tls/ca" "extendedKeyUsage=clientAuth" &&
      make_request "$tls/other-ca/cert" client &&
      sign "$tls/other-ca/cert" "$tls/other" "extendedKeyUsage=clientAuth"
  } || fail "could not make the TLS certificates: $(tail -n 3 "$tls/openssl.log")"
  local d
  for d in client other-ca; do
    mv "$tls/$d/cert-key.pem" "$tls/$d/key.pem"
    cp "$tls/ca/ca.pem" "$tls/$d/ca.pem"
    rm -f "$tls/$d/cert.csr" "$tls/$d/cert.ext"
  done
  chmod -R go-rwx "$tls"
}

tls_port() {
  cat "$tls/port" 2>/dev/null
}

# The engine over TLS, with the good client's certificate.
tls_answers() {
  local port
  port=$(tls_port) || return 1
  env -u DOCKER_CONTEXT DOCKER_TLS_VERIFY=1 DOCKER_CERT_PATH="$tls/client" \
    docker -H "tcp://127.0.0.1:$port" info >/dev/null 2>&1
}

sshd_pid() { running_pid "$ssh/sshd.pid" "-f $ssh/sshd_config"; }

# The engine through sshd, as the service will reach it.
ssh_answers() {
  local port
  port=$(cat "$ssh/port" 2>/dev/null) || return 1
  PATH="$ssh/bin:$PATH" timeout 20 env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH \
    docker -H "ssh://root@127.0.0.1:$port" info >/dev/null 2>&1
}

# An sshd of this engine alone on a free loopback port: root may log in with
# the key made here and nothing else, and its sessions reach this engine.
start_sshd() {
  if sshd_pid >/dev/null && ssh_answers; then return 0; fi
  "$here/stop.sh" --sshd-only "$dir"
  rm -rf "$ssh"
  mkdir -p "$ssh/bin"
  ssh-keygen -q -t ed25519 -N '' -C "container-api test host" -f "$ssh/host_key" </dev/null ||
    fail "could not make the ssh host key"
  ssh-keygen -q -t ed25519 -N '' -C "container-api test client" -f "$ssh/id_ed25519" </dev/null ||
    fail "could not make the ssh client key"
  cp "$ssh/id_ed25519.pub" "$ssh/authorized_keys"
  # The privilege separation directory, which only the packaged service makes.
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd
  local real_ssh port tries
  real_ssh=$(command -v ssh)
  cat >"$ssh/client_config" <<EOC
Host *
  IdentityFile $ssh/id_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile $ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOC
  printf '#!/bin/sh\nexec %s -F %s "$@"\n' "$real_ssh" "$ssh/client_config" >"$ssh/bin/ssh"
  chmod 0755 "$ssh/bin/ssh"
  # A port of its own: another test on this machine may hold any given one.
  # Below the kernel's ephemeral range, where the local ends of outgoing
  # connections would collide too. sshd binds only after it has gone to the
  # background, so it runs in the foreground here and its log tells whether
  # it listens.
  for tries in $(seq 20); do
    port=$((20000 + RANDOM % 12000))
    cat >"$ssh/sshd_config" <<EOC
ListenAddress 127.0.0.1:$port
HostKey $ssh/host_key
PidFile $ssh/sshd.pid
AuthorizedKeysFile $ssh/authorized_keys
AllowUsers root
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding no
AllowAgentForwarding no
X11Forwarding no
PermitTunnel no
SetEnv DOCKER_HOST=unix://$sock
EOC
    : >"$ssh/sshd.log"
    setsid /usr/sbin/sshd -D -f "$ssh/sshd_config" -E "$ssh/sshd.log" </dev/null >/dev/null 2>&1 &
    local sshd=$! listening=
    for _ in $(seq 100); do
      if grep -qF "Server listening on 127.0.0.1 port $port." "$ssh/sshd.log"; then listening=1; break; fi
      kill -0 "$sshd" 2>/dev/null || break
      sleep 0.05
    done
    if [ -n "$listening" ]; then
      echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$ssh/host_key.pub")" >"$ssh/known_hosts"
      echo "$port" >"$ssh/port"
      break
    fi
    kill "$sshd" 2>/dev/null || true
    wait "$sshd" 2>/dev/null || true
  done
  [ -s "$ssh/port" ] || fail "sshd did not start after $tries tries: $(tail -n 2 "$ssh/sshd.log")"
  for _ in $(seq 100); do
    if ssh_answers; then return 0; fi
    sleep 0.1
  done
  fail "the engine does not answer through sshd on port $port (see $ssh/sshd.log)"
}

# The address of the engine, for the tests and make run.
publish_address() {
  ln -sfn "$sock" "$dir/docker.sock"
  echo "unix://$sock" >"$dir/docker-host"
}

if engine_pid >/dev/null && answers && { [ "$remote" != 1 ] || tls_answers; }; then
  publish_address
  load_image
  [ "$remote" != 1 ] || start_sshd
  exit 0
fi

[ "$(id -u)" -eq 0 ] || cannot "the private container engine needs root (dockerd, namespaces, mounts); run the tests as root or with sudo"
install_packages
command -v docker >/dev/null || cannot "no docker command after installing docker.io"

# Whatever an earlier run left behind goes first: a dead daemon's files, mounts.
"$here/stop.sh" "$dir"
# The TLS listener is made here, before the daemon moves to a network
# namespace of its own, so clients on this host's loopback reach it.
launcher=()
remote_flags=()
if [ "$remote" = 1 ]; then
  build_listener
  make_certificates
  launcher=("$listen_bin" "$tls/port")
  remote_flags=(--host fd:// --tlsverify --tlscacert "$tls/ca/ca.pem" --tlscert "$tls/server.pem"
    --tlskey "$tls/server-key.pem")
fi

mkdir -p "$dir/engine-data"
# Its socket folder, which other users may pass through to the socket.
mkdir -p "$exec_root"
chmod 0755 "$(dirname "$sockets")" "$sockets"
# Its own configuration file, so settings of the host's engine do not apply.
echo '{}' >"$dir/daemon.json"
# In its own mount namespace the daemon sees an empty /run/containerd: it
# starts a containerd of its own instead of joining the host's, and its
# mounts and shim sockets vanish with it.
mkdir -p /run/containerd
# Each start begins a new log.
: >"$log"
network=(--bridge=none --iptables=false --ip-masq=false)
if [ "${TEST_ENGINE_BRIDGE:-}" = 1 ]; then
  # Inside its namespace, whose loopback answers for published ports too.
  network=(--iptables=true --userland-proxy=true)
fi
# shellcheck disable=SC2016 # the inner shell expands its own arguments.
setsid "${launcher[@]}" unshare --net --mount --propagation private sh -c '
  mount -t tmpfs -o mode=0700 test-engine /run/containerd || exit 1
  if [ "${TEST_ENGINE_BRIDGE:-}" = 1 ]; then ip link set lo up || exit 1; fi
  exec "$@"' sh \
  dockerd --config-file "$dir/daemon.json" \
  --data-root "$dir/engine-data" --exec-root "$exec_root" \
  --pidfile "$pidfile" --host "unix://$sock" "${remote_flags[@]}" \
  "${network[@]}" --shutdown-timeout 2 --log-level warn \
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
  "$here/stop.sh" "$dir" || true
  cannot "dockerd did not start: ${why:-no output} (see $log); $(advice "$why")"
fi
[ "$remote" != 1 ] || tls_answers || fail "the engine does not answer over TLS on port $(tls_port) (see $log)"
publish_address
load_image
[ "$remote" != 1 ] || start_sshd
