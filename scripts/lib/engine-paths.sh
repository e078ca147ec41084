# shellcheck shell=bash
# Sourced by the private engine's scripts: where the engine of a directory
# keeps its sockets. A Unix socket's path holds at most 107 bytes, more than
# a deep checkout leaves, so the API socket and the daemon's exec root (with
# containerd's sockets) live in a short folder of their own under /run, named
# by a hash of the directory's full path; DIR/docker.sock links to the API
# socket there and DIR/docker-host names it for DOCKER_HOST.

# The short folder of the engine whose state is under directory $1 (a full,
# resolved path).
engine_socket_dir() {
  local hash
  hash=$(printf '%s' "$1" | sha256sum | cut -c1-16)
  echo "/run/container-api-engine/$hash"
}
