#!/usr/bin/env bash
# What the package installs of make test leave behind, in a small checkout of
# their own with apt-get, dpkg-query, id and make stood in for by fakes:
# - an ordinary user without the browser tests' packages: make test stops
#   at once with the apt-get line, before any tree builds;
# - root installing packages whose scripts enable and start their services
#   (as docker.io and openssh-server do): no start is allowed while it runs,
#   every unit that the install enabled is disabled again, those enabled
#   before stay so, and the refusing policy-rc.d is gone afterwards, also
#   when the install fails; a policy-rc.d of the machine's own decides and
#   stays.
set -euo pipefail

: "${SOURCE_DIR:?}"
# shellcheck source=scripts/lib/test-checks.sh
. "$SOURCE_DIR/scripts/lib/test-checks.sh"
make_scratch

repo=$scratch/repo
mkdir -p "$repo"
cp -r "$SOURCE_DIR/scripts" "$repo/"

# The machine: its systemd settings with ssh enabled before, the packages
# installed (one a line), and what the fakes saw.
etc=$scratch/etc-systemd
export QUIET_INSTALL_SYSTEMD_ETC=$etc
export QUIET_INSTALL_POLICY_RC=$scratch/sbin/policy-rc.d
export QUIET_INSTALL_LOCK=$scratch/install.lock
installed=$scratch/installed
seen=$scratch/seen

fakes=$scratch/bin
mkdir -p "$fakes"
# dpkg-query -W -f='${Status}' PACKAGE
cat >"$fakes/dpkg-query" <<EOF
#!/bin/sh
for last; do :; done
grep -qxF "\$last" "$installed" && printf 'install ok installed'
EOF
# apt-get install: as a daemon's maintainer scripts do, asks policy-rc.d
# before a start, then enables its units (ssh's link exists already); fails
# for a package named "broken" after enabling.
cat >"$fakes/apt-get" <<EOF
#!/bin/sh
[ "\$1" = install ] || exit 0
policy=allowed
if [ -x "$QUIET_INSTALL_POLICY_RC" ]; then
  "$QUIET_INSTALL_POLICY_RC" docker.service start || policy="refused (\$?)"
fi
echo "start of docker.service: \$policy" >>"$seen"
mkdir -p "$etc/system/multi-user.target.wants" "$etc/system/sockets.target.wants"
ln -sfn /lib/systemd/system/docker.service "$etc/system/multi-user.target.wants/docker.service"
ln -sfn /lib/systemd/system/docker.socket "$etc/system/sockets.target.wants/docker.socket"
ln -sfn /lib/systemd/system/ssh.service "$etc/system/multi-user.target.wants/ssh.service"
ln -sfn /lib/systemd/system/ssh.service "$etc/system/sshd.service"
for p; do
  case \$p in -*|install) ;; broken) echo "E: broken" >&2; exit 100 ;; *) echo "\$p" >>"$installed" ;; esac
done
EOF
# make records its runs; id -u answers FAKE_UID; node and npm are there.
printf '#!/bin/sh\necho "make $*" >>"%s"\n' "$seen" >"$fakes/make"
cat >"$fakes/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exec /usr/bin/id "$@"
EOF
printf '#!/bin/sh\nexit 0\n' >"$fakes/node"
cp "$fakes/node" "$fakes/npm"
chmod +x "$fakes"/*

# Sets the machine up anew: every package but those named installed, ssh
# enabled, no policy-rc.d.
machine() {
  rm -rf "$etc" "$scratch/sbin" "$seen"
  mkdir -p "$etc/system/multi-user.target.wants" "$scratch/sbin"
  ln -s /lib/systemd/system/ssh.service "$etc/system/multi-user.target.wants/ssh.service"
  ln -s /lib/systemd/system/ssh.service "$etc/system/sshd.service"
  : >"$seen"
  printf '%s\n' g++ make chromium fonts-dejavu-core g++-aarch64-linux-gnu qemu-user-static nodejs npm iproute2 docker.io gcc libc6-dev openssl \
    openssh-server openssh-client podman uidmap runc slirp4netns | grep -vxF -f <(printf '%s\n' "$@") >"$installed"
}

links() { (cd "$etc" && find . -type l | LC_ALL=C sort | paste -sd' ' -); }

# Runs a script of the checkout as uid $1; its status and standard error
# land in status and err.
run_as() {
  local uid=$1
  shift
  status=0
  (cd "$repo" && PATH="$fakes:$PATH" FAKE_UID=$uid "$@") >/dev/null 2>"$scratch/err" || status=$?
  err=$(cat "$scratch/err")
}

echo "--- make test as an ordinary user without chromium"
machine chromium
run_as 1000 scripts/make/test-trees.sh
check "its status and last line" "$status $(tail -n 1 <<<"$err")" \
  "1 apt-install: missing packages: chromium; run as root: apt-get update && apt-get install -y --no-install-recommends chromium"
check "what ran: no tree, no install" "$(cat "$seen")" ""

echo "--- make test as an ordinary user with every package"
machine
run_as 1000 scripts/make/test-trees.sh
check "each tree ran" "$(cut -d' ' -f3 "$seen" | paste -sd' ' -)" "test-release test-asan test-tsan test-arm64"

links_before=$(machine && links)
# what is installed | its status | what the fake saw | the machine's own policy-rc.d, if any
while IFS='|' read -r packages want_status want_seen own_policy; do
  echo "--- as root: $packages${own_policy:+, with a policy-rc.d of its own}"
  # shellcheck disable=SC2086 # the packages are words.
  machine $packages
  [ -z "$own_policy" ] || printf '#!/bin/sh\n%s\n' "$own_policy" >"$QUIET_INSTALL_POLICY_RC"
  [ -z "$own_policy" ] || chmod +x "$QUIET_INSTALL_POLICY_RC"
  # shellcheck disable=SC2086
  run_as 0 scripts/install/apt-install.sh $packages
  check "$packages: status" "$status" "$want_status"
  check "$packages: the start asked for" "$(head -n 1 "$seen")" "$want_seen"
  check "$packages: the units enabled afterwards" "$(links)" "$links_before"
  if [ -z "$own_policy" ]; then
    check "$packages: no policy-rc.d left" "$(ls -A "$scratch/sbin")" ""
  else
    check "$packages: the machine's policy-rc.d" "$(sed -n 2p "$QUIET_INSTALL_POLICY_RC")" "$own_policy"
  fi
done <<'EOF'
docker.io openssh-server|0|start of docker.service: refused (101)|
broken|1|start of docker.service: refused (101)|
docker.io|0|start of docker.service: allowed|exit 0
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package installs: all checks passed"
