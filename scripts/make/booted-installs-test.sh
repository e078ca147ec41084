#!/usr/bin/env bash
# Checks, in a booted Debian 12, that what make test does as root leaves the
# machine as it found it beyond the packages it installs:
#
#   scripts/make/booted-installs-test.sh [--checkout=DIR] [--when-required] [WORKDIR]
#
# A fresh root (scripts/make/debian-root.sh, with systemd and dbus) gets the
# engine tests' packages in its apt cache (downloaded through a chroot
# before it boots, since it boots with a private network) and a copy of the
# scripts of the checkout DIR (default this one). It boots under
# `systemd-nspawn --boot`; inside, the engine tests' fixture scripts run as
# make test runs them: the private engine's start (which installs docker.io,
# gcc, openssl and openssh-server; the engine itself may not come up in
# here, a skip) and stop, then Podman's start (which installs podman and
# makes its rootless user), a container made there, and its stop. Before
# and after, it lists the enabled units (system and global user units), the
# active services and sockets, and the users (but those that the packages'
# own scripts make); each list must come out the same, and Podman's user
# must have existed in between.
#
# WORKDIR (default build-booted-installs) holds the root and the logs; the
# root is removed at the end unless KEEP_ROOT=1. Exit status 0 when the
# lists match, 1 when they differ, 77 when this machine cannot run the check
# (not root, no systemd-nspawn, no root to be made) unless
# REQUIRE_ENGINE_TESTS=1; with --when-required it is also a skip unless
# REQUIRE_ENGINE_TESTS=1.
set -euo pipefail

tag=booted-installs
fail_word=FAILED:
usage_args="[--checkout=DIR] [--when-required] [WORKDIR]"
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/booted-root.sh
. "$(dirname "$0")/../lib/booted-root.sh"
checkout=$source_dir
work=
when_required=
for arg in "$@"; do
  case $arg in
  --checkout=*) checkout=$(realpath "${arg#--checkout=}") ;;
  --when-required) when_required=1 ;;
  -*) unknown_argument "$arg" ;;
  *) work=$arg ;;
  esac
done
work=$(realpath -m "${work:-$source_dir/build-booted-installs}")
root=$work/root
skip_file=$work/skipped
rm -f "$skip_file"
started=$(date +%s)

[ -z "$when_required" ] || [ "${REQUIRE_ENGINE_TESTS:-}" = 1 ] ||
  cannot "it boots a Debian root and installs the engines in it; REQUIRE_ENGINE_TESTS=1 (as in CI) runs it"
need_nspawn

# What the engine tests install as root (scripts/engine/start.sh with
# TEST_ENGINE_REMOTE=1, scripts/engine/podman-start.sh).
packages=(docker.io gcc libc6-dev openssl openssh-server openssh-client iproute2
  podman uidmap runc slirp4netns)

cleanup() {
  local rc=$?
  power_off_root
  remove_root || rc=1
  say "done in $(($(date +%s) - started)) s"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The root, with the packages in its apt cache: apt inside installs them
# without a network, as the scripts' own first try does.
mkdir -p "$work"
make_root systemd,dbus
say "downloading ${packages[*]} into the root's apt cache"
cp /etc/resolv.conf "$root/etc/resolv.conf"
for d in proc dev; do mount --bind "/$d" "$root/$d"; done
downloaded=0
# shellcheck disable=SC2016 # the inner shell expands its own arguments.
chroot "$root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --download-only --no-install-recommends "$@"' \
  sh "${packages[@]}" >"$work/download.log" 2>&1 || downloaded=$?
unmount_under "$root"
rm -f "$root/etc/resolv.conf"
[ "$downloaded" -eq 0 ] || cannot "the packages could not be downloaded (see $work/download.log)"
echo container-api-installs >"$root/etc/hostname"
mkdir -p "$root/root/checkout"
cp -r "$checkout/scripts" "$root/root/checkout/"

boot_root "container-api-installs-$$"

# The units that systemctl lists with the arguments given, one a line (it
# fails when it lists none).
units() {
  { inside systemctl "$@" --no-legend --plain || true; } | awk '{ print $1 }'
}

# What a test run must leave as it was: into the file $1.
machine_state() {
  {
    echo "# enabled units"
    units list-unit-files --state=enabled
    echo "# enabled user units"
    units --global list-unit-files --state=enabled
    echo "# active services and sockets"
    units list-units --state=active --type=service,socket
    echo "# users, but those of the packages' own (openssh-server's sshd)"
    local u
    for u in $(inside getent passwd | cut -d: -f1); do
      package_user "$u" || echo "$u"
    done
  } >"$1"
}

# Whether a package's maintainer scripts make the user $1.
package_user() {
  # shellcheck disable=SC2016 # the inner shell expands its own arguments.
  inside sh -c 'grep -Eqs "(adduser|useradd)\b.*\b$1\b" /var/lib/dpkg/info/*.postinst' sh "$1"
}

# Runs a fixture script of the copy inside, as CTest runs it; 0 and 77
# (cannot run here) count as done; the status lands in fixture_status.
fixture() {
  fixture_status=0
  inside env TEST_ENGINE_REMOTE=1 "/root/checkout/scripts/engine/$1" "/root/checkout/build/tests/$2" \
    >>"$work/fixtures.log" 2>&1 || fixture_status=$?
  say "$1: exit status $fixture_status"
  [ "$fixture_status" -eq 0 ] || [ "$fixture_status" -eq 77 ] || fail "$1 failed (see $work/fixtures.log)"
}

machine_state "$work/before.txt"
: >"$work/fixtures.log"
fixture start.sh engine
fixture stop.sh engine
fixture podman-start.sh podman
podman_user=$(inside getent passwd | cut -d: -f1 | grep '^ca-podman-' || true)
# Where Podman runs, it makes containers on a host booted with systemd too
# (whose journal its namespaces hide).
podman=/root/checkout/build/tests/podman/rootful/bin/docker
if [ "$fixture_status" -eq 0 ]; then
  inside "$podman" container create --name booted-probe hello-world >>"$work/fixtures.log" 2>&1 ||
    fail "the fixture's Podman could not create a container (see $work/fixtures.log)"
  say "the fixture's Podman made a container"
fi
fixture podman-stop.sh podman
machine_state "$work/after.txt"

for p in "${packages[@]}"; do
  # shellcheck disable=SC2016 # a dpkg-query field, not the shell's.
  inside dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    fail "$p was not installed (see $work/fixtures.log)"
done
say "installed ${packages[*]}"
if ! changes=$(diff "$work/before.txt" "$work/after.txt"); then
  fail "the machine changed beyond its packages (< before, > after):
$changes"
fi
[ -n "$podman_user" ] || fail "no Podman test user while its fixture ran (see $work/fixtures.log)"
say "the enabled units, active services and users are as before; the Podman user $podman_user came and went"
