#!/usr/bin/env bash
# Tries the Debian package the way an operator meets it, in a booted Debian 12:
#
#   scripts/make/booted-test.sh [--deb=FILE] [--when-required] [WORKDIR]
#
# (make booted-check; make test runs it with --when-required, which skips it
# unless REQUIRE_ENGINE_TESTS=1, as in CI.)
#
# A fresh root (scripts/make/debian-root.sh, with systemd, dbus, docker.io and
# openssh-server) boots under `systemd-nspawn --boot --register=no
# --keep-unit` with a private network; every command inside runs through
# nsenter on the container's init. The root's own engine is masked (its
# cgroups would be read-only in here): the private engine of the engine
# tests runs on this host and its socket is bound in at /run/docker.sock,
# owned by the root's docker group. Inside, the package (FILE, else the one
# of scripts/make/build-deb.sh --if-stale: the last run's while no source is newer,
# else one built now) is installed with apt-get, and the unit is checked:
# active, hardened, serving the engine's containers, logging to the journal,
# restarted after kill -9, reaching the engine over ssh through a drop-in,
# started by the first request through its socket unit, stopped with no
# process left, serving without the socket unit, listening where drop-ins
# of the socket unit say (127.0.0.1:3001 alone, a Unix socket), restarted by
# an upgrade, and gone without a trace after a purge.
#
# WORKDIR (default build-booted) holds the root, the engine and the logs; the
# root is removed at the end unless KEEP_ROOT=1. Exit status 0 when every
# check passes, 1 when one fails, 77 when this machine cannot run the test
# (not root, no systemd-nspawn to be had) unless REQUIRE_ENGINE_TESTS=1.
set -euo pipefail

tag=booted
fail_word=FAILED:
usage_args="[--deb=FILE] [--when-required] [WORKDIR]"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/booted-root.sh
. "$(dirname "$0")/../lib/booted-root.sh"
here=$source_dir/scripts/make
install=$source_dir/scripts/install
engine_scripts=$source_dir/scripts/engine
deb=
work=
when_required=
for arg in "$@"; do
  case $arg in
  --deb=*) deb=$(realpath "${arg#--deb=}") ;;
  --when-required) when_required=1 ;;
  -*) unknown_argument "$arg" ;;
  *) work=$arg ;;
  esac
done
work=$(realpath -m "${work:-$source_dir/build-booted}")
root=$work/root
engine=$work/engine
sock=$engine/docker.sock
machine=container-api-booted-$$
started=$(date +%s)

skip_file=$work/skipped
rm -f "$work/skipped"

[ -z "$when_required" ] || [ "${REQUIRE_ENGINE_TESTS:-}" = 1 ] ||
  cannot "it boots a Debian root for a few minutes; REQUIRE_ENGINE_TESTS=1 (as in CI) or make booted-check runs it"
need_nspawn
"$install/apt-install.sh" curl >/dev/null 2>&1 || cannot "curl cannot be installed"

cleanup() {
  local rc=$?
  power_off_root
  "$engine_scripts/stop.sh" "$engine" || rc=1
  remove_root || rc=1
  say "done in $(($(date +%s) - started)) s"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# An HTTP request to the service, from inside the root's network.
http() {
  nsenter --target "$init_pid" --net -- curl -sS --max-time 20 "$@"
}
main_pid() { inside systemctl show -p MainPID --value container-api; }
# Waits up to $2 seconds for the unit's state to be $1.
await_state() {
  local state
  for _ in $(seq $(($2 * 10))); do
    state=$(inside systemctl is-active container-api 2>/dev/null || true)
    [ "$state" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to 20 s for port 3000 inside to answer.
await_port() {
  for _ in $(seq 200); do
    http -o /dev/null http://localhost:3000/ 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The listening TCP sockets inside, as ADDRESS:PORT in /proc/net's hex.
listening() {
  nsenter --target "$init_pid" --net -- cat /proc/net/tcp /proc/net/tcp6 |
    awk '$4 == "0A" { print $2 }' | sort
}
# The socket unit's state.
socket_state() { inside systemctl is-active container-api.socket 2>/dev/null || true; }
# The processes inside the root that run as user $1, as "pid command".
processes_of() {
  # shellcheck disable=SC2016 # the command expands inside the root.
  inside sh -c 'uid=$(id -u "$1" 2>/dev/null) || exit 0
    for p in /proc/[0-9]*; do
      u=$(awk "/^Uid:/ { print \$2 }" "$p/status" 2>/dev/null) || continue
      [ "$u" = "$uid" ] && echo "${p#/proc/} $(tr "\0" " " <"$p/cmdline")"
    done; exit 0' sh "$1"
}
engine_docker() { env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker -H "unix://$sock" "$@"; }

# The package, and its copy with a higher version for the upgrade.
mkdir -p "$work"
if [ -z "$deb" ]; then
  say "building the package"
  deb=$("$here/build-deb.sh" --if-stale "$work/deb" 2>"$work/build-deb.log" | tail -n 1) ||
    { cat "$work/build-deb.log" >&2; fail "the package did not build"; }
fi
[ -f "$deb" ] || fail "no package at $deb"
version=$(dpkg-deb -f "$deb" Version)
upgrade_version=$version+upgrade1
rm -rf "$work/repack"
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/repack/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/repack" "$work/upgrade.deb" >/dev/null
rm -rf "$work/repack"

# The root: its packages, and the package's own dependencies so that the
# install inside needs no network.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/ //g' | sed '/^$/d' | paste -sd, -)
make_root "systemd,dbus,docker.io,openssh-server,$deps"
ln -sf /dev/null "$root/etc/systemd/system/docker.service"
ln -sf /dev/null "$root/etc/systemd/system/docker.socket"
ln -sf /dev/null "$root/etc/systemd/system/containerd.service"
echo "$machine" >"$root/etc/hostname"
cp "$deb" "$root/root/container-api.deb"
cp "$work/upgrade.deb" "$root/root/container-api-upgrade.deb"
# The key with which the service will reach the engine over ssh, and the
# root's sshd (on its private loopback) that lets it in as root.
mkdir -p "$root/root/.ssh" "$work/ssh"
chmod 0700 "$root/root/.ssh"
rm -f "$work/ssh/id_ed25519" "$work/ssh/id_ed25519.pub"
ssh-keygen -q -t ed25519 -N '' -C "container-api booted test" -f "$work/ssh/id_ed25519"
cp "$work/ssh/id_ed25519.pub" "$root/root/.ssh/authorized_keys"
echo "127.0.0.1 $(cut -d' ' -f1,2 "$root/etc/ssh/ssh_host_ed25519_key.pub")" >"$work/ssh/known_hosts"

say "starting the private engine"
"$engine_scripts/start.sh" "$engine" || cannot "the private engine does not run here (see $engine)"
# The socket itself, in the engine's short folder (DIR/docker.sock links to it).
sock=$(sed 's|^unix://||' "$engine/docker-host")
docker_gid=$(awk -F: '$1 == "docker" { print $3 }' "$root/etc/group")
[ -n "$docker_gid" ] || fail "the root has no docker group"
chgrp "$docker_gid" "$sock"
chmod 0660 "$sock"
engine_docker container rm -f TempContainer booted-probe >/dev/null 2>&1 || true
engine_docker container create --name booted-probe hello-world >/dev/null

boot_root "$machine" --bind="$sock:/run/docker.sock"
[ "$state" = running ] || say "the root booted $state: $(inside systemctl --failed --no-legend --plain | tr '\n' ';')"

check() { say "ok: $*"; }
# What systemd and the journal say of the unit, for a failure's message.
unit_report() {
  inside systemctl status container-api --no-pager -l 2>&1 | tail -n 8
  inside journalctl -u container-api --no-pager -o cat 2>&1 | tail -n 8
}

# 1. Installed as an operator installs it: enabled and started.
inside apt-get install -y /root/container-api.deb >"$work/install.log" 2>&1 ||
  { tail -n 20 "$work/install.log" >&2; fail "apt-get install of the package failed"; }
await_state active 20 || fail "container-api is not active after the install: $(inside systemctl status container-api --no-pager 2>&1 | tail -n 5)"
[ "$(inside systemctl is-enabled container-api)" = enabled ] || fail "container-api is not enabled"
grep -q ' \./lib/systemd/system/container-api\.socket$' <<<"$(dpkg-deb -c "$deb")" || fail "the package has no container-api.socket"
[ "$(inside systemctl is-enabled container-api.socket)" = enabled ] || fail "container-api.socket is not enabled"
[ "$(socket_state)" = active ] || fail "container-api.socket is not active: $(inside journalctl --no-pager -u container-api.socket -u container-api -o short-precise 2>&1 | tail -n 30)"
check "installed, enabled and active, with container-api.socket"

# 2. Hardened: not root, no capabilities, no new privileges, the docker group.
# Read once the service serves: until its exec, the unit's main process is
# systemd's own child, still root, setting up the sandbox.
await_port || fail "port 3000 does not answer inside: $(unit_report)"
pid=$(main_pid)
status=$(inside cat "/proc/$pid/status")
ids=$(grep -E '^(Name|Uid|Groups|CapEff|NoNewPrivs):' <<<"$status" | tr -s '\t\n' '  ')
grep -qE '^Uid:\s+0\s' <<<"$status" && fail "the service runs as root: pid $pid, $ids"
[ "$(inside id -u container-api)" = "$(awk '/^Uid:/ { print $2 }' <<<"$status")" ] || fail "the service does not run as container-api"
grep -qE '^CapEff:\s+0+$' <<<"$status" || fail "the service holds capabilities: $(grep ^CapEff <<<"$status")"
grep -qE '^NoNewPrivs:\s+1$' <<<"$status" || fail "the service may gain privileges"
grep -qE "^Groups:.*\b$docker_gid\b" <<<"$status" || fail "the service is not in the docker group"
# The unit asks for 524288 descriptors; systemd grants it up to its own hard
# limit, which is lower where the machine that runs this test holds less.
nofile=$(inside cat "/proc/$pid/limits" | awk '/^Max open files/ { print $4 }')
ceiling=$(awk '/^Max open files/ { print $5 }' "/proc/$init_pid/limits")
want=$((ceiling < 524288 ? ceiling : 524288))
[ "$nofile" = "$want" ] || fail "the service may open $nofile descriptors, not $want"
[ "$want" = 524288 ] || say "note: the root's init may hold only $ceiling descriptors, so the service got $nofile"
inside systemd-analyze security --no-pager container-api >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for container-api.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure (see $work/security.txt)"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0 (see $work/security.txt)"
check "runs as container-api without capabilities, $nofile descriptors; systemd-analyze security: exposure $exposure"

# 3. The engine's containers, listed and started through the bound socket.
await_port || fail "port 3000 does not answer inside"
body=$(http http://localhost:3000/service)
[ "$body" = '[{"image":"hello-world","name":"booted-probe"}]' ] || fail "GET /service answered '$body'"
id=$(http -X POST http://localhost:3000/extension)
[[ $id =~ ^[0-9a-f]{64}$ ]] || fail "POST /extension answered '$id'"
[ "$(engine_docker container inspect --format '{{.Id}}' TempContainer)" = "$id" ] || fail "TempContainer is not the engine's $id"
check "GET /service lists the engine's containers; POST /extension started TempContainer"

# 4. The request log in the journal.
for _ in $(seq 50); do
  inside journalctl -u container-api --no-pager -o cat | grep -qE '^\[service\] .* \| 200 \| .* \| GET /service$' && break
  sleep 0.1
done
inside journalctl -u container-api --no-pager -o cat | grep -qE '^\[service\] .* \| 200 \| .* \| GET /service$' ||
  fail "the journal holds no request log line: $(inside journalctl -u container-api --no-pager -o cat | tail -n 5)"
check "journalctl -u container-api holds the request log line"

# 5. Killed hard, started again.
old=$(main_pid)
# shellcheck disable=SC2016 # the command expands inside the root.
inside sh -c 'kill -9 "$1"' sh "$old"
for _ in $(seq 100); do
  new=$(main_pid)
  [ "$new" != 0 ] && [ "$new" != "$old" ] && break
  sleep 0.1
done
{ [ "$new" != 0 ] && [ "$new" != "$old" ]; } || fail "no restart after kill -9 of $old"
{ await_state active 10 && await_port; } || fail "not serving again after kill -9"
[ "$(inside systemctl show -p NRestarts --value container-api)" -ge 1 ] || fail "systemd counts no restart"
check "kill -9 of $old was followed by a restart as $new"

# 6. An engine over ssh through a drop-in: the key and known_hosts in the
# service's home, the root's sshd in front of the same engine.
home=$root/var/lib/container-api
mkdir -p "$home/.ssh"
cp "$work/ssh/id_ed25519" "$work/ssh/known_hosts" "$home/.ssh/"
inside chown -R container-api:container-api /var/lib/container-api/.ssh
chmod 0700 "$home/.ssh"
chmod 0600 "$home/.ssh/id_ed25519"
mkdir -p "$root/etc/systemd/system/container-api.service.d"
printf '[Service]\nEnvironment=DOCKER_HOST=ssh://root@127.0.0.1\n' >"$root/etc/systemd/system/container-api.service.d/engine.conf"
inside systemctl daemon-reload
inside systemctl restart container-api
{ await_state active 10 && await_port; } || fail "not serving after the restart with an ssh engine"
body=$(http http://localhost:3000/service)
[ "$body" = '[{"image":"hello-world","name":"TempContainer"},{"image":"hello-world","name":"booted-probe"}]' ] ||
  fail "GET /service over ssh answered '$body'; journal: $(inside journalctl -u container-api --no-pager -o cat | tail -n 5)"
engine_docker container rm -f TempContainer >/dev/null
id=$(http -X POST http://localhost:3000/extension)
[[ $id =~ ^[0-9a-f]{64}$ ]] || fail "POST /extension over ssh answered '$id'"
[ "$(engine_docker container inspect --format '{{.Id}}' TempContainer)" = "$id" ] || fail "TempContainer over ssh is not the engine's"
rm -rf "$root/etc/systemd/system/container-api.service.d"
inside systemctl daemon-reload
inside systemctl restart container-api
{ await_state active 10 && await_port; } || fail "not serving after the ssh drop-in went"
check "the hardened unit reaches the engine over ssh with the key in /var/lib/container-api/.ssh"

# 7. Its socket unit: port 3000 is the socket unit's, and the service serves
# that socket (it could not bind the port itself while the socket unit holds
# it). Stopped alone, the service is started again by the first request.
both='[{"image":"hello-world","name":"TempContainer"},{"image":"hello-world","name":"booted-probe"}]'
inside systemctl stop container-api 2>"$work/stop.log"
await_state inactive 10 || fail "container-api did not stop"
left=$(processes_of container-api)
[ -z "$left" ] || fail "processes left after the stop: $left"
[ "$(socket_state)" = active ] || fail "container-api.socket went with the service"
body=$(http http://localhost:3000/service)
[ "$body" = "$both" ] || fail "the first request through the socket answered '$body': $(unit_report)"
await_state active 10 || fail "the first request did not start the service"
check "with the service stopped, the first request through container-api.socket started it and was answered"

# Stopped together with its socket: nothing left, the port closed.
inside systemctl stop container-api.socket container-api
await_state inactive 10 || fail "container-api did not stop"
left=$(processes_of container-api)
[ -z "$left" ] || fail "processes left after the stop: $left"
http -o /dev/null http://localhost:3000/ 2>/dev/null && fail "port 3000 still answers after the stop"
check "systemctl stop container-api.socket container-api ends it with no process left and the port closed"

# Without its socket unit the service listens on port 3000 by itself.
inside systemctl start container-api
{ await_state active 10 && await_port; } || fail "did not start without the socket unit: $(unit_report)"
[ "$(socket_state)" = inactive ] || fail "starting the service started its socket unit: $(socket_state)"
inside systemctl stop container-api
await_state inactive 10 || fail "container-api did not stop"
check "without container-api.socket the service starts and serves port 3000 itself"

# Drop-ins of the socket unit choose where it listens: 127.0.0.1:3001
# alone, then a Unix socket, each serving from the first request on.
dropins=$root/etc/systemd/system/container-api.socket.d
mkdir -p "$dropins"
printf '[Socket]\nListenStream=\nListenStream=127.0.0.1:3001\n' >"$dropins/listen.conf"
inside systemctl daemon-reload
inside systemctl start container-api.socket
body=$(http http://127.0.0.1:3001/service)
[ "$body" = "$both" ] || fail "127.0.0.1:3001 answered '$body': $(unit_report)"
await_state active 10 || fail "a request on 127.0.0.1:3001 did not start the service"
for url in http://127.0.0.1:3000/ 'http://[::1]:3000/'; do
  http -o /dev/null "$url" 2>/dev/null && fail "$url answers beside 127.0.0.1:3001"
done
# 127.0.0.1:3001 (0100007F:0BB9) is the only socket on 3000 or 3001 at all.
ours=$(listening | grep -E ':0BB[89]$' | paste -sd' ' -)
[ "$ours" = 0100007F:0BB9 ] || fail "listening on 3000 or 3001: '$ours', not 127.0.0.1:3001 alone"
check "a drop-in with ListenStream=127.0.0.1:3001 listens there alone"

inside systemctl stop container-api.socket container-api
printf '[Socket]\nListenStream=\nListenStream=/run/container-api.sock\nSocketMode=0660\n' >"$dropins/listen.conf"
inside systemctl daemon-reload
inside systemctl start container-api.socket
# The root's /run, as its init sees it, from this side.
unix_sock=/proc/$init_pid/root/run/container-api.sock
body=$(curl -sS --max-time 20 --unix-socket "$unix_sock" http://localhost/service 2>&1) || true
[ "$body" = "$both" ] || fail "the Unix socket answered '$body': $(unit_report)"
await_state active 10 || fail "a request on the Unix socket did not start the service"
! listening | grep -qE ':0BB[89]$' || fail "a TCP port is open beside the Unix socket: $(listening | paste -sd' ' -)"
inside journalctl -u container-api --no-pager -o cat | grep -qE '^\[service\] .* \| 200 \| .* \| localhost \| GET /service$' ||
  fail "no request log line for the Unix socket: $(inside journalctl -u container-api --no-pager -o cat | tail -n 5)"
check "a drop-in with ListenStream=/run/container-api.sock answers curl --unix-socket, logged, with no TCP port"

inside systemctl stop container-api.socket container-api
rm -rf "$dropins"
inside systemctl daemon-reload
inside systemctl start container-api.socket container-api
{ await_state active 10 && await_port; } || fail "did not start again"
[ "$(socket_state)" = active ] || fail "container-api.socket did not start again"

# 8. An upgrade restarts it.
old=$(main_pid)
inside apt-get install -y /root/container-api-upgrade.deb >"$work/upgrade.log" 2>&1 ||
  { tail -n 20 "$work/upgrade.log" >&2; fail "the upgrade failed"; }
# shellcheck disable=SC2016 # dpkg-query expands the field name itself.
[ "$(inside dpkg-query -W -f='${Version}' container-api)" = "$upgrade_version" ] || fail "the upgrade did not install $upgrade_version"
{ await_state active 20 && await_port; } || fail "not serving after the upgrade"
new=$(main_pid)
[ "$new" != "$old" ] || fail "the upgrade did not restart the service (still $old)"
check "the upgrade to $upgrade_version restarted it ($old, then $new)"

# 9. Purged: stopped, and no file of the package, its home or its user left.
files=$(inside dpkg-query -L container-api)
inside apt-get purge -y container-api >"$work/purge.log" 2>&1 || { tail -n 20 "$work/purge.log" >&2; fail "the purge failed"; }
http -o /dev/null http://localhost:3000/ 2>/dev/null && fail "port 3000 still answers after the purge"
[ -z "$(processes_of container-api)" ] || fail "processes left after the purge"
remaining=
while IFS= read -r f; do
  [ -n "$f" ] || continue
  # Directories that other packages share stay; anything else is a leftover.
  if [ -e "$root$f" ] && { [ ! -d "$root$f" ] || [[ $f == */container-api* ]]; }; then remaining+=" $f"; fi
done <<<"$files"
for f in /var/lib/container-api /var/lib/private/container-api /etc/systemd/system/multi-user.target.wants/container-api.service \
  /var/lib/systemd/deb-systemd-helper-enabled/container-api.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/container-api.service \
  /etc/systemd/system/sockets.target.wants/container-api.socket \
  /var/lib/systemd/deb-systemd-helper-enabled/container-api.socket.dsh-also \
  /var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/container-api.socket; do
  [ -e "$root$f" ] || [ -L "$root$f" ] && remaining+=" $f"
done
[ -z "$remaining" ] || fail "the purge left:$remaining"
inside getent passwd container-api >/dev/null && fail "the purge left the user container-api"
[ "$(inside systemctl is-active container-api 2>/dev/null || true)" = inactive ] || fail "the unit is still known as active after the purge"
[ "$(socket_state)" = inactive ] || fail "container-api.socket is still known as active after the purge"
check "apt-get purge left no file, no home and no user behind"
say "all checks passed"
