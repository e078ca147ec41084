#!/usr/bin/env bash
# Makes Podman ready for the tests in the four ways a user reaches it, with
# every setting and all storage of its own under DIR:
#   DIR/MODE/bin/docker   a docker command that runs podman, as the wrapper
#                         of Debian's podman-docker does (it says so on
#                         standard error first), for PATH
#   DIR/MODE/docker-host  the address of Podman's Docker-compatible API
#                         socket (podman system service), for DOCKER_HOST
#   DIR/MODE/service.pid  the pid of that API service
#   DIR/rootful/conf/     its containers.conf, storage.conf, registries.conf
#                         (the rootless engine's, with its storage and its
#                         user's home, lie in the short folder below, which
#                         that user can reach wherever DIR lies)
# for MODE rootful (as root) and rootless (as a system user ca-podman-HASH of
# DIR's own, made here with a subordinate uid and gid range of its own when
# missing, and removed by scripts/engine/podman-stop.sh).
# Each holds one image, hello-world:latest (Podman names it
# localhost/hello-world:latest), built from scripts/engine/hello.c. The
# containers get no network, limits that root may set without
# CAP_SYS_RESOURCE, and cgroupfs; runc runs them. The state that holds
# sockets (run root, temporary folder, the rootless runtime folder) lives in
# a short folder /tmp/podman-ca/HASH, so their paths fit however
# deep DIR lies. Nothing of the host's own Podman setup is read or changed.
#
# Quiet when both modes answer. As root it installs podman, uidmap, runc,
# slirp4netns, iproute2, gcc and libc6-dev when missing.
# Exit status: 0 when ready; 77 when Podman cannot run on this machine (not
# root, the packages not installable, the API does not come up), with the
# reason on standard error and in DIR/skipped; 1 on any other error. With
# REQUIRE_ENGINE_TESTS=1 the case of 77 is an error too.
set -euo pipefail

tag="test podman"
usage_args=DIR
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/podman-paths.sh
. "$source_dir/scripts/lib/podman-paths.sh"
if [ $# -ne 1 ] || [ -z "$1" ]; then usage; fi
mkdir -p "$1"
dir=$(cd "$1" && pwd -P)
[ "$dir" != / ] || fail "refusing to keep Podman's state in /"
short=$(podman_short_dir "$dir")
user=$(podman_test_user "$dir")
source_c=$source_dir/scripts/engine/hello.c
# When Podman cannot run here, cannot leaves the reason for the tests' skip report.
skip_file=$dir/skipped
rm -f "$skip_file"

[ "$(id -u)" -eq 0 ] || cannot "the Podman tests need root (a rootful engine, and a user of their own for the rootless one)"
# slirp4netns gives the rootless user's containers that the API creates their
# network.
need=(podman uidmap runc slirp4netns iproute2)
# gcc names the file back unchanged when it has no static C library.
if [ ! -s "$dir/image/rootfs.tar" ] || [ "$source_c" -nt "$dir/image/rootfs.tar" ]; then
  need+=(gcc)
  if ! command -v gcc >/dev/null || [ "$(gcc -print-file-name=libc.a)" = libc.a ]; then need+=(libc6-dev); fi
fi
"$source_dir/scripts/install/apt-install.sh" "${need[@]}" >"$dir/install.log" 2>&1 ||
  cannot "could not install ${need[*]}: $(tail -n 1 "$dir/install.log")"
podman=$(command -v podman) || cannot "no podman command after installing podman"
command -v docker >/dev/null || cannot "the Podman tests drive Podman's API with the docker tool; install docker.io"

# The rootless user, with 65536 subordinate ids past every range given yet.
ensure_user() {
  if ! getent passwd "$user" >/dev/null; then
    useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin "$user" ||
      fail "could not add the user $user"
  fi
  # A fresh system may have neither file yet.
  touch /etc/subuid /etc/subgid
  if ! grep -q "^$user:" /etc/subuid || ! grep -q "^$user:" /etc/subgid; then
    local first
    first=$(cat /etc/subuid /etc/subgid 2>/dev/null |
      awk -F: 'BEGIN { m = 100000 } NF == 3 && $2 + $3 > m { m = $2 + $3 } END { print m }')
    usermod --add-subuids "$first-$((first + 65535))" --add-subgids "$first-$((first + 65535))" "$user" ||
      fail "could not give $user subordinate ids"
  fi
}

# The hello-world program's file tree, built once.
build_rootfs() {
  local img=$dir/image
  [ -s "$img/rootfs.tar" ] && [ ! "$source_c" -nt "$img/rootfs.tar" ] && return 0
  mkdir -p "$img/root"
  gcc -static -Os -s -o "$img/root/hello" "$source_c" 2>"$img/gcc.log" ||
    fail "could not build the hello-world program: $(cat "$img/gcc.log")"
  tar --owner=0 --group=0 -C "$img/root" -cf "$img/rootfs.tar.new" hello
  mv "$img/rootfs.tar.new" "$img/rootfs.tar"
}

# The folder of what Podman of mode $1 reads and keeps as its user: its
# settings (conf/), its storage and the rootless user's home. The rootless
# user's lies in the short folder, which that user can reach: DIR may lie
# under a folder closed to others (a checkout in /root).
user_dir() {
  if [ "$1" = rootless ]; then echo "$short/rootless/state"; else echo "$dir/$1"; fi
}

# The settings of mode $1: containers.conf, storage.conf, registries.conf.
write_conf() {
  local mode=$1 own conf run=$short/$1
  own=$(user_dir "$1")
  conf=$own/conf
  mkdir -p "$conf"
  # Root here may lack CAP_SYS_RESOURCE, so a container's limits stay below
  # the caller's hard ones, which Podman would otherwise raise (and every run
  # would exit 126, leaving a Created container behind).
  local files procs
  files=$(ulimit -Hn)
  procs=$(ulimit -Hu)
  [ "$files" = unlimited ] || [ "$files" -gt 4096 ] && files=4096
  [ "$procs" = unlimited ] || [ "$procs" -gt 4096 ] && procs=4096
  # Containers log to files: on a host booted with systemd Podman would pick
  # the journal, whose socket the tmpfs over /run hides (every create would
  # fail to reach it).
  cat >"$conf/containers.conf" <<EOF
[containers]
log_driver = "k8s-file"
default_ulimits = ["nofile=$files:$files", "nproc=$procs:$procs"]
netns = "none"
ipcns = "private"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$run/events.log"
tmp_dir = "$run/tmp"
static_dir = "$own/storage/libpod"
volume_path = "$own/storage/volumes"
EOF
  # Rootless Podman reads rootless_storage_path, root graphroot and runroot.
  cat >"$conf/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$own/storage"
runroot = "$run/storage"
rootless_storage_path = "$own/storage"
EOF
  # No registry: short names resolve to local images alone.
  echo 'unqualified-search-registries = []' >"$conf/registries.conf"
}

# The command that runs podman in mode $1, as its user, into the array cmd.
podman_command() {
  local conf
  conf=$(user_dir "$1")/conf
  local settings=(CONTAINERS_CONF="$conf/containers.conf" CONTAINERS_STORAGE_CONF="$conf/storage.conf"
    CONTAINERS_REGISTRIES_CONF="$conf/registries.conf")
  if [ "$1" = rootless ]; then
    # Podman takes the user's name, whose subordinate ids it maps, from USER.
    cmd=(setpriv --reuid="$user" --regid="$user" --init-groups env HOME="$(user_dir rootless)/home" USER="$user" LOGNAME="$user"
      XDG_RUNTIME_DIR="/run/user/$(id -u "$user")" "${settings[@]}" "$podman")
  else
    cmd=(env "${settings[@]}" "$podman")
  fi
}

# Podman of either mode lives in network and mount namespaces of its own,
# those of its API service (scripts/engine/podman-namespaces.sh prepares
# them): there the bridge and firewall rules that it makes for a container
# that the API creates, its runtime state under /run (the rootless user's
# runtime folder /run/user/UID too) and its network state under /var/lib
# stay, each on a tmpfs, and vanish with it. The wrapper joins them by the
# service's pid. Into the array holder, for the uid $1.
namespaces_command() {
  holder=(unshare --net --mount --propagation private "$source_dir/scripts/engine/podman-namespaces.sh" "$1")
}

# The wrapper that stands for podman-docker's /usr/bin/docker.
write_wrapper() {
  mkdir -p "$dir/$1/bin"
  podman_command "$1"
  local join
  # Entering a mount namespace sets the root to that namespace's own, which
  # inside a chroot is the outer tree: --root and --wd keep the service's.
  join="nsenter --target \"\$(cat $(printf '%q' "$dir/$1/service.pid"))\" --mount --net --root --wd=/ -- "
  cat >"$dir/$1/bin/docker.new" <<EOF
#!/bin/sh
# docker for the tests: Podman ($1) with the settings under $(user_dir "$1")/conf.
echo "docker: this is Podman ($1) behind a docker command" >&2
cd / || exit 125
exec ${join}$(printf '%q ' "${cmd[@]}")"\$@"
EOF
  chmod 0755 "$dir/$1/bin/docker.new"
  mv "$dir/$1/bin/docker.new" "$dir/$1/bin/docker"
}

# The docker tool on the API socket of mode $1.
api() {
  local mode=$1
  shift
  env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker -H "unix://$short/$mode/podman.sock" "$@"
}

api_answers() {
  api "$1" version --format '{{.Server.Version}}' >/dev/null 2>&1
}

# The API service of mode $1 on its socket, in the background, started anew
# unless it answers.
start_api() {
  local mode=$1 pid
  pid=$(cat "$dir/$mode/service.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && api_answers "$mode"; then return 0; fi
  rm -f "$short/$mode/podman.sock"
  podman_command "$mode"
  local holder
  if [ "$mode" = rootless ]; then namespaces_command "$(id -u "$user")"; else namespaces_command 0; fi
  # From /, since the rootless user may not enter the caller's folder.
  (cd / && exec setsid "${holder[@]}" "${cmd[@]}" system service --time=0 "unix://$short/$mode/podman.sock") \
    </dev/null >"$dir/$mode/service.log" 2>&1 &
  echo $! >"$dir/$mode/service.pid"
  # Up within 30 s or not at all; it usually needs under a second.
  for _ in $(seq 600); do
    api_answers "$mode" && return 0
    kill -0 "$!" 2>/dev/null || break
    sleep 0.05
  done
  cannot "Podman's API service ($mode) did not come up: $(tail -n 1 "$dir/$mode/service.log") (see $dir/$mode/service.log)"
}

ensure_user
build_rootfs
# Rootless Podman makes a user namespace, which the kernel refuses where
# user namespaces are off or inside a chroot (a root entered by pivot_root,
# as in CI's fresh root, allows them): there the rootless ways cannot run,
# and DIR/rootless/unavailable says why, for their tests to skip with. With
# REQUIRE_ENGINE_TESTS=1 that is a failure instead.
modes=(rootful rootless)
rm -f "$dir/rootless/unavailable"
if ! setpriv --reuid="$user" --regid="$user" --init-groups unshare --user true 2>"$dir/userns.log"; then
  why="rootless Podman needs a user namespace, which this machine refuses ($(tail -n 1 "$dir/userns.log")); a chroot is one such place"
  [ "${REQUIRE_ENGINE_TESTS:-}" != 1 ] || fail "$why (REQUIRE_ENGINE_TESTS=1)"
  mkdir -p "$dir/rootless"
  echo "$why" >"$dir/rootless/unavailable"
  say "$(cat "$dir/rootless/unavailable")"
  modes=(rootful)
fi
for mode in "${modes[@]}"; do
  own=$(user_dir "$mode")
  mkdir -p "$dir/$mode" "$own/storage" "$short/$mode/tmp"
  # The image's files, where Podman's user reads them.
  tarball=$dir/image/rootfs.tar
  if [ "$mode" = rootless ]; then
    mkdir -p "$own/home"
    cp "$tarball" "$own/rootfs.tar"
    tarball=$own/rootfs.tar
    chown -R "$user:$user" "$short/rootless"
    # The user passes through to its folders; nothing more.
    chmod o+x "$(dirname "$short")" "$short"
  fi
  write_conf "$mode"
  write_wrapper "$mode"
  start_api "$mode"
  if ! "$dir/$mode/bin/docker" image inspect hello-world:latest >/dev/null 2>&1; then
    "$dir/$mode/bin/docker" image import --change 'CMD ["/hello"]' "$tarball" hello-world:latest \
      >"$dir/$mode/import.log" 2>&1 ||
      cannot "Podman ($mode) could not import an image: $(tail -n 1 "$dir/$mode/import.log")"
  fi
  echo "unix://$short/$mode/podman.sock" >"$dir/$mode/docker-host"
done
