# shellcheck shell=bash
# Sourced by make run and its test: who listens on a TCP port in this network
# namespace, and when a given process does, found in /proc alone (no ss, no
# root needed for one's own processes).

# Prints "pid PID (COMMAND LINE)" for each process with a listening socket on
# TCP port $1, or a line saying the port is held by a process this user cannot
# see; returns 1 when nothing listens there.
port_holder() {
  local inodes inode pid found=
  inodes=$(listening_inodes "$1")
  [ -n "$inodes" ] || return 1
  # Each descriptor of a socket links to "socket:[INODE]"; a process may hold
  # several of the port's sockets (one per address or per loop).
  local patterns=()
  for inode in $inodes; do
    patterns+=(${patterns:+-o} -lname "socket:\\[$inode\\]")
  done
  while IFS= read -r pid; do
    found=1
    echo "pid $pid ($({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | sed 's/ $//'))"
  done < <(find /proc/[0-9]*/fd -maxdepth 1 \( "${patterns[@]}" \) 2>/dev/null | cut -d/ -f3 | sort -un)
  [ -n "$found" ] || echo "a process that this user cannot see (as root, ss -ltnp 'sport = :$1' names it)"
  return 0
}

# The inodes of the listening sockets on TCP port $1, one a line. In the
# kernel's tables the fourth field is the state (0A is LISTEN), the tenth
# the socket's inode.
listening_inodes() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u
}

# Waits until process $1 holds a listening socket on TCP port $2 (true), or
# until it has ended (false). The kernel gives no event for another
# process's listen, so its socket table is looked at every 50 ms.
await_listening() {
  local inode
  while kill -0 "$1" 2>/dev/null; do
    for inode in $(listening_inodes "$2"); do
      find "/proc/$1/fd" -maxdepth 1 -lname "socket:\\[$inode\\]" 2>/dev/null | grep -q . && return 0
    done
    sleep 0.05
  done
  return 1
}
