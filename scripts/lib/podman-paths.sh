# shellcheck shell=bash
# Sourced by the Podman test scripts: the user of the rootless engine, and the
# short folder where the state of DIR's engines that holds sockets lives (a
# Unix socket's path holds at most 107 bytes, more than a deep checkout
# leaves; Podman also takes a run root of 50 bytes at most), each named by a
# hash of DIR's full path.

# The rootless engine's user for the engines under $1 (a full, resolved
# path): a system user that podman-start.sh makes and podman-stop.sh removes,
# so that it does not outlive the tests, and that the tests of another
# checkout on the machine, which stop on their own time, do not share.
podman_test_user() {
  local hash
  hash=$(printf '%s' "$1" | sha256sum | cut -c1-8)
  echo "ca-podman-$hash"
}

# The short folder of the engines whose state is under directory $1 (a full,
# resolved path).
podman_short_dir() {
  local hash
  hash=$(printf '%s' "$1" | sha256sum | cut -c1-12)
  echo "/tmp/podman-ca/$hash"
}
