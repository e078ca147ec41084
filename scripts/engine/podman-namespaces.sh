#!/bin/sh
# Runs COMMAND as the first process of the Podman fixture's network and mount
# namespaces (scripts/engine/podman-start.sh starts it there by unshare):
#   scripts/engine/podman-namespaces.sh UID COMMAND...
# In them /run and /var/lib are tmpfs (the runtime state of Podman and of the
# networks it makes for the API's containers stay there), UID gets its
# runtime folder /run/user/UID, the loopback is up, and /dev/net/tun is a
# node open to all (slirp4netns opens it for the rootless user; this host may
# keep it for root).
set -e
uid=$1
shift
mount -t tmpfs -o mode=0755 podman-run /run
mount -t tmpfs -o mode=0755 podman-lib /var/lib
mkdir -p /run/user
mkdir -m 0700 "/run/user/$uid"
chown "$uid:$uid" "/run/user/$uid"
ip link set lo up
if [ -c /dev/net/tun ]; then
  mknod -m 0666 /run/tun c 10 200
  mount --bind /run/tun /dev/net/tun
fi
exec "$@"
