# shellcheck shell=bash
# Sourced, after common.sh, by the checks that boot a fresh Debian 12 root
# under systemd-nspawn: what the machine needs for it, the root laid out by
# scripts/make/debian-root.sh, its boot with a private network, a command
# run inside it, and its power-off and removal. The script sets work (the
# folder for its logs) and root (the root's folder, under work) before it
# calls these; the boot sets nspawn_pid and init_pid, which stay empty until
# then, so that a cleanup may run at any point.

# shellcheck disable=SC2154 # work and root are the sourcing script's.

nspawn_pid=
init_pid=

# Skips (see cannot) unless this is root with systemd-nspawn, which it
# installs where it is missing.
need_nspawn() {
  [ "$(id -u)" -eq 0 ] || cannot "booting a Debian root under systemd-nspawn needs root"
  if ! command -v systemd-nspawn >/dev/null; then
    "$source_dir/scripts/install/apt-install.sh" systemd-container >/dev/null 2>&1 ||
      cannot "systemd-nspawn (systemd-container) cannot be installed"
  fi
}

# Lays out a fresh root with the packages $1 (debian-root.sh's --include
# list) beside its base.
make_root() {
  say "laying out the root"
  rm -rf "$root"
  "$source_dir/scripts/make/debian-root.sh" --include="$1" "$root" 2>"$work/root.log" ||
    { cat "$work/root.log" >&2; cannot "no Debian root could be made (see $work/root.log)"; }
}

# Boots the root as machine $1, the options after it added to
# systemd-nspawn's, and returns once its boot has ended running or degraded
# (left in state); fails when it ends otherwise or takes over two minutes.
boot_root() {
  local machine=$1 p st
  shift
  say "booting the root"
  setsid systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
    --machine="$machine" --directory="$root" "$@" \
    --console=pipe </dev/null >"$work/console.log" 2>&1 &
  nspawn_pid=$!
  # The container's init is systemd-nspawn's child that runs systemd.
  for _ in $(seq 300); do
    for p in /proc/[0-9]*; do
      read -r -a st 2>/dev/null <"$p/stat" || continue
      if [ "${st[3]:-}" = "$nspawn_pid" ] && [ "$(cat "$p/comm" 2>/dev/null)" = systemd ]; then
        init_pid=${p#/proc/}
      fi
    done
    [ -n "$init_pid" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$init_pid" ] || { tail -n 20 "$work/console.log" >&2; cannot "systemd-nspawn did not boot the root (see $work/console.log)"; }
  # The manager's bus comes first, then the boot ends.
  state=
  for _ in $(seq 1200); do
    state=$(inside systemctl is-system-running 2>"$work/boot-wait.log" || true)
    case $state in
    running | degraded | maintenance | stopping) break ;;
    esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  case $state in
  running | degraded) ;;
  *) cat "$work/boot-wait.log" >&2; tail -n 20 "$work/console.log" >&2; fail "the root did not finish booting: '$state'" ;;
  esac
}

# Runs a command inside the booted root, with a clean environment.
inside() {
  nsenter --target "$init_pid" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# Powers the booted root off, if it runs: its systemd is asked first, and
# systemd-nspawn is killed when it has not ended 15 s later.
power_off_root() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGRTMIN+4 asks the container's systemd to power off; nspawn ends with it.
    [ -n "$init_pid" ] && kill -s SIGRTMIN+4 "$init_pid" 2>/dev/null
    for _ in $(seq 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
}

# Removes the root, and first any mount left under it, unless KEEP_ROOT=1;
# fails (status 1) when a mount stays.
remove_root() {
  if [ "${KEEP_ROOT:-}" != 1 ] && [ -d "$root" ]; then
    unmount_under "$root" || return 1
    rm -rf --one-file-system "$root"
  fi
}
