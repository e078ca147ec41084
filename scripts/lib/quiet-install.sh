# shellcheck shell=bash
# Sourced by the scripts that install packages: an install that leaves the
# machine's services as it found them. Debian's packages of daemons
# (docker.io, containerd, openssh-server, podman) enable their units for the
# next boot and start them at once; a build or a test asked for neither.
# While the install runs, a policy-rc.d of ours refuses every start
# (invoke-rc.d and deb-systemd-invoke ask it first), unless the machine has
# one of its own, which then decides; afterwards each unit link that the
# install added under /etc/systemd is removed again, which disables what it
# enabled and leaves alone what was enabled before. Debian keeps a unit so
# disabled disabled through later upgrades, as an administrator's choice.
# One install at a time holds the lock, so that one's end cannot lift the
# policy under another's start.

# Where the install's effects lie; the tests give folders of their own.
quiet_systemd_etc=${QUIET_INSTALL_SYSTEMD_ETC:-/etc/systemd}
quiet_policy_rc=${QUIET_INSTALL_POLICY_RC:-/usr/sbin/policy-rc.d}
quiet_lock=${QUIET_INSTALL_LOCK:-/run/lock/container-api-install.lock}
# The line that marks a policy-rc.d as ours, also one left by an install
# that was killed.
quiet_marker="# container-api: no service starts while it installs packages"

# The symbolic links under /etc/systemd: the enabled units, aliases, masks.
unit_links() {
  find "$quiet_systemd_etc" -type l 2>/dev/null | LC_ALL=C sort
}

# Runs the command given (an apt-get install), so that it neither starts nor
# enables a service; its exit status is the command's.
without_services() {
  (
    mkdir -p "$(dirname "$quiet_lock")"
    exec 8>>"$quiet_lock"
    flock 8
    local before own_policy='' status=0
    before=$(unit_links)
    if [ ! -e "$quiet_policy_rc" ] || grep -qxF "$quiet_marker" "$quiet_policy_rc" 2>/dev/null; then
      own_policy=1
      mkdir -p "$(dirname "$quiet_policy_rc")"
      printf '#!/bin/sh\n%s\n# 101: the action is forbidden.\nexit 101\n' "$quiet_marker" >"$quiet_policy_rc"
      chmod 0755 "$quiet_policy_rc"
      # shellcheck disable=SC2064 # the path is fixed now.
      trap "rm -f '$quiet_policy_rc'" EXIT
    fi
    "$@" 8>&- || status=$?
    [ -z "$own_policy" ] || rm -f "$quiet_policy_rc"
    local link
    while IFS= read -r link; do
      [ -n "$link" ] && rm -f "$link"
    done < <(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(unit_links))
    exit "$status"
  )
}
