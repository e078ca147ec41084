# shellcheck shell=bash
# Sourced by the Podman test scripts: the user of the rootless engine, and the
# short folder where the state of DIR's engines that holds sockets lives (a
# Unix socket's path holds at most 107 bytes, more than a deep checkout
# leaves; Podman also takes a run root of 50 bytes at most), named by a hash
# of DIR's full path.

# shellcheck disable=SC2034 # the sourcing script reads it.
podman_test_user=container-api-podman

# The short folder of the engines whose state is under directory $1 (a full,
# resolved path).
podman_short_dir() {
  local hash
  hash=$(printf '%s' "$1" | sha256sum | cut -c1-12)
  echo "/tmp/podman-ca/$hash"
}
