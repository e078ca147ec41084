#!/usr/bin/env bash
# Runs the project's CI the way a new user on a fresh Debian 12 machine would:
#
#   scripts/make/fresh-debian.sh [--ref=REF] [--cache-dir=DIR] [--keep] [--run=COMMAND ...]
#
# It unpacks a fresh minimal bookworm root (scripts/make/debian-root.sh), clones
# the committed REF (default HEAD) of this repository into it, installs there
# only what the README names first (git and make), and then runs the README's
# commands as CI does, ending with make run, whose listing and start are
# checked against its private engine. Each stage prints how long it took; a
# summary of all stages ends the run. Any stage that fails fails the run.
#
#   --ref=REF        the commit or branch to test; uncommitted changes never count
#   --cache-dir=DIR  the root tarballs and the download caches (apt's archives,
#                    npm's cache), shared between runs; the default is that of
#                    scripts/make/debian-root.sh
#   --keep           leave the root's directory behind for a look (never its mounts)
#   --run=COMMAND    a command to run in the clone after git and make, each a stage
#                    of its own, in order (default: CI's fuzz, soak and test runs)
#
# The root takes from the host its resolver settings and locally added CA
# certificates, nothing else: no package, no environment variable. Each stage
# runs in PID and mount namespaces of its own, so whatever it leaves running
# ends with it; the mounts of the root are undone on every exit, also on
# failure and on interrupt. Needs root, the network (Debian's mirror and the
# npm registry) and TCP port 3000 free on this machine.
set -euo pipefail

# The whole script is one group, read in full before it runs: a run goes on
# unchanged when its file changes under it (a checkout, an edit). Its final
# exit keeps bash from reading on; shellcheck takes that exit for one that
# makes the functions above it unreachable.
# shellcheck disable=SC2317
{
usage_lines=2,20
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
here=$source_dir/scripts/make

ref=HEAD
cache=
keep=0
commands=()
for arg in "$@"; do
  case $arg in
  --run=*) commands+=("${arg#--run=}") ;;
  --ref=*) ref=${arg#--ref=} ;;
  --cache-dir=*) cache=${arg#--cache-dir=} ;;
  --keep) keep=1 ;;
  -h | --help) usage ;;
  *) unknown_argument "$arg" ;;
  esac
done
need_root "a root file system with mounts and a container engine needs root"
if [ -z "$cache" ]; then
  cache=${CONTAINER_API_ROOT_CACHE:-${XDG_CACHE_HOME:+$XDG_CACHE_HOME/container-api-ci}}
  cache=${cache:-/var/cache/container-api-ci}
fi

# Every mount below lives in a mount namespace of this run alone: the host's
# mount table never shows them, even if this script is killed outright.
if [ "${FRESH_DEBIAN_NAMESPACE:-}" != "$$" ]; then
  FRESH_DEBIAN_NAMESPACE=$$ exec unshare --mount --propagation private -- "$0" "$@"
fi
unset FRESH_DEBIAN_NAMESPACE

src=$(git -C "$source_dir" rev-parse --show-toplevel)
commit=$(git -C "$src" rev-parse --verify --quiet "$ref^{commit}") || fail "no commit named $ref"

# The service's port must be free: the tests and the service bind it.
if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  fail "TCP port 3000 is taken on this machine; the run needs it free"
fi

mkdir -p "$cache/apt-archives/partial" "$cache/npm"
# One run at a time per cache: the caches and port 3000 are not for sharing.
exec 9>"$cache/fresh-debian.lock"
if ! flock -n 9; then
  say "waiting for another run that uses $cache"
  flock 9
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/container-api-fresh.XXXXXX")
root=$work/root
stage_pid=
stage_name=
stage_start=
summary=()
run_start=$(date +%s)

# Mount points under the root, deepest first; mountinfo escapes blanks as octal.
mounts_under_root() {
  awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

print_summary() {
  local line
  echo "fresh-debian: stage times (commit $commit, $(nproc) cores):"
  for line in "${summary[@]}"; do echo "  $line"; done
  echo "  total: $(($(date +%s) - run_start)) s"
}

# Ends a stage that still runs (after an interrupt): every process of its PID
# namespace gets a TERM and 10 s, then the namespace goes with a KILL of its
# unshare, whose child, the namespace's first process, dies with it.
end_stage() {
  local pid=$1 init ns p i
  init=$(awk '{ print $1 }' "/proc/$pid/task/$pid/children" 2>/dev/null || true)
  ns=$(readlink "/proc/$init/ns/pid" 2>/dev/null || true)
  if [ -n "$ns" ]; then
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" != "$init" ] && [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] &&
        kill -TERM "${p#/proc/}" 2>/dev/null
    done
    for ((i = 0; i < 100; i++)); do
      [ "$(cat "/proc/$init/task/$init/children" 2>/dev/null)" != "" ] || break
      sleep 0.1
    done
  fi
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$? m
  trap - EXIT INT TERM
  if [ -n "$stage_pid" ] && kill -0 "$stage_pid" 2>/dev/null; then
    end_stage "$stage_pid"
    summary+=("$(printf '%-28s %5d s  INTERRUPTED' "$stage_name" "$(($(date +%s) - stage_start))")")
  fi
  # Deepest first, in passes: a mount stacked on another uncovers it.
  for _ in 1 2 3 4 5; do
    [ -n "$(mounts_under_root)" ] || break
    while IFS= read -r m; do
      m=$(printf '%b' "$m")
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done < <(mounts_under_root)
  done
  [ ${#summary[@]} -eq 0 ] || print_summary
  if [ -n "$(mounts_under_root)" ]; then
    say "mounts under $root remain: $(mounts_under_root | paste -sd' ' -); leaving $work in place"
    status=1
  elif [ "$keep" = 1 ]; then
    echo "fresh-debian: the root stays in $root"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo "fresh-debian: interrupted" >&2; exit 130' INT TERM

# After a stage that ran make test: the times of its engine-type test labels
# in each tree, which scripts/make/test-trees.sh leaves in the tree's
# Testing/label-times.txt (lines "LABEL SECONDS TESTS"), into the summary
# under that stage. Each file is read once.
label_times() {
  local tree file label seconds tests
  for tree in release asan tsan; do
    file=$root/root/container-api/build-$tree/Testing/label-times.txt
    [ "$tree" != release ] || file=$root/root/container-api/build/Testing/label-times.txt
    [ -f "$file" ] || continue
    while read -r label seconds tests; do
      summary+=("$(printf '  %-26s %5d s  (%d tests, summed)' "$label, $tree tree" "$seconds" "$tests")")
    done <"$file"
    rm -f "$file"
  done
}

# Runs "$@" as one timed stage; a failure ends the run.
stage() {
  local name=$1 t0 status=0
  shift
  echo "fresh-debian: == $name"
  t0=$(date +%s)
  stage_name=$name
  stage_start=$t0
  # In the background, so that an interrupt reaches the trap at once.
  "$@" &
  stage_pid=$!
  wait "$stage_pid" || status=$?
  stage_pid=
  summary+=("$(printf '%-28s %5d s%s' "$name" "$(($(date +%s) - t0))" "$([ $status -eq 0 ] || echo "  FAILED ($status)")")")
  label_times
  if [ $status -ne 0 ]; then
    say "== $name FAILED (exit status $status)"
    exit 1
  fi
  echo "fresh-debian: == $name: $(($(date +%s) - t0)) s"
}

# Runs a shell command in the root as a new user's root shell would: a clean
# environment, no standard input, in /root/container-api once it exists. Its
# own PID namespace (with its own /proc) ends every process it leaves behind;
# the command fails if it left any. Called as a stage only: it takes over the
# stage's process, so that the stage's pid is that of unshare.
#
# The root becomes the root of the stage's own mount namespace by
# pivot_root, not chroot: the root is a mount point of its own (mount_root),
# the namespace's propagation is private, and the host's tree, stacked on the
# root by `pivot_root . .`, is then detached, so that nothing of the host stays
# visible. Unlike a chroot, this lets the stage make user namespaces (rootless
# Podman) and lets a process that joins a container's mount namespace (docker
# exec) find that container's root.
inside() {
  # shellcheck disable=SC2016 # the command expands inside the root.
  exec unshare --pid --fork --kill-child --mount --propagation private --mount-proc="$root/proc" \
    /bin/sh -c 'cd "$1" && shift && pivot_root . . && umount -l . && cd / && exec "$@"' enter "$root" \
    /usr/bin/env -i \
    HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 CI=true \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c '
      set -euo pipefail
      ! [ -d /root/container-api ] || cd /root/container-api
      status=0
      bash -euo pipefail -c "$1" || status=$?
      left=$(for p in /proc/[0-9]*; do
               n=${p#/proc/}
               [ "$n" != 1 ] && [ "$n" != $BASHPID ] || continue
               # A process that ended since the listing is no leftover.
               c=$(tr "\0" " " 2>/dev/null <"$p/cmdline") || continue
               echo "$n $c"
             done)
      if [ -n "$left" ]; then
        echo "fresh-debian: processes left running by the stage:" >&2
        echo "$left" >&2
        [ $status -ne 0 ] || status=1
      fi
      exit $status' inside "$1" </dev/null 9>&-
}

make_root() {
  "$here/debian-root.sh" --cache-dir="$cache" "$root"
}

mount_root() {
  # Its own mount point, so that unshare and the engine inside can change
  # the propagation of its mounts.
  mount --bind "$root" "$root"
  mount --rbind /dev "$root/dev"
  # /sys with the cgroup hierarchies under it, which the engine needs.
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=0755,nosuid,nodev fresh-run "$root/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev fresh-tmp "$root/tmp"
  # Downloads only, never installed state: apt's package files and npm's cache.
  mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
  mkdir -p "$root/root/.npm"
  mount --bind "$cache/npm" "$root/root/.npm"
  # The host's network settings: its resolver and its locally added CAs.
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  # The repository to clone, holding the commit under test alone.
  git init -q --bare --initial-branch=main "$root/srv/container-api.git"
  git -C "$src" push -q "$root/srv/container-api.git" "$commit:refs/heads/main"
}

# What the root holds before the README's first line: nothing of the project's.
check_bare() {
  # shellcheck disable=SC2016 # the command expands inside the root.
  inside '
    echo "$(dpkg-query -W -f="\${Package}\n" | wc -l) packages installed"
    found=
    for tool in node npm git make cmake g++ gcc clang-14 docker chromium; do
      command -v "$tool" >/dev/null && found="$found $tool"
    done
    [ ! -d /usr/include/boost ] || found="$found boost"
    if [ -n "$found" ]; then echo "the fresh root already has:$found" >&2; exit 1; fi
    echo "no node, npm, git, make, compiler, boost, docker or chromium"'
}

prerequisites() {
  # The README tells a new user to run this first.
  inside 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -q git make'
}

clone() {
  inside 'git clone -q /srv/container-api.git /root/container-api &&
    git -C /root/container-api log -1 --format="cloned %H %s"'
}

# The README's other command: make run serves the private engine's containers
# (the tests have built everything, so it starts at once), and a start shows
# in the listing. Ended by SIGTERM, as a service manager ends it: a command
# started in the background of a script ignores SIGINT, so Ctrl-C's signal
# would not reach it.
make_run() {
  # shellcheck disable=SC2016 # the command expands inside the root.
  inside '
    log=/tmp/make-run.log
    setsid make run >"$log" 2>&1 &
    run=$!
    fetch() { curl -sS --max-time 10 -w "\n%{http_code}" "$@"; }
    stop() {
      local status=$? i
      kill -TERM -- "-$run" 2>/dev/null || true
      for ((i = 0; i < 600; i++)); do
        kill -0 "$run" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$run" 2>/dev/null; then
        echo "make run did not end within 60 s of SIGTERM" >&2
        kill -KILL -- "-$run" 2>/dev/null || true
        status=1
      fi
      wait "$run" || true
      echo "make run said:"; sed "s/^/  /" "$log"
      exit "$status"
    }
    trap stop EXIT
    for _ in $(seq 1200); do
      curl -s -o /dev/null --max-time 2 http://localhost:3000/service && break
      kill -0 "$run" 2>/dev/null || { echo "make run ended before it served" >&2; exit 1; }
      sleep 0.5
    done
    # make run names the engine it uses; on a fresh machine, its own.
    grep -q "make run: using the private engine" "$log" || { echo "make run did not use a private engine" >&2; exit 1; }
    engine() { docker -H unix:///root/container-api/build/run-engine/docker.sock "$@"; }
    names() { engine ps -a --format "{{.Names}}" | sort | paste -sd" " -; }
    echo "the private engine holds: $(names)"
    before=$(fetch http://localhost:3000/service)
    echo "GET /service: $before"
    [ "$(tail -n 1 <<<"$before")" = 200 ] || { echo "GET /service did not answer 200" >&2; exit 1; }
    ! grep -q TempContainer <<<"$before" || { echo "TempContainer exists before the start" >&2; exit 1; }
    # A fresh engine holds no container, which the listing says as null.
    [ -n "$(names)" ] || [ "$(head -n 1 <<<"$before")" = null ] ||
      { echo "GET /service lists containers that the private engine does not hold" >&2; exit 1; }
    started=$(fetch -X POST http://localhost:3000/extension)
    echo "POST /extension: $started"
    [ "$(tail -n 1 <<<"$started")" = 200 ] || { echo "POST /extension did not answer 200" >&2; exit 1; }
    grep -Eq "^[0-9a-f]{64}$" <<<"$(head -n 1 <<<"$started")" || { echo "POST /extension answered no container id" >&2; exit 1; }
    after=$(fetch http://localhost:3000/service)
    echo "GET /service: $after"
    grep -qF "{\"image\":\"hello-world\",\"name\":\"TempContainer\"}" <<<"$after" ||
      { echo "GET /service does not list the started TempContainer" >&2; exit 1; }
    echo "the private engine holds: $(names)"
    [ "$(names)" = TempContainer ] || { echo "the private engine does not hold TempContainer alone" >&2; exit 1; }'
}

stage "root" make_root
stage "mounts" mount_root
stage "bare root" check_bare
stage "git and make" prerequisites
stage "clone" clone
if [ ${#commands[@]} -eq 0 ]; then
  commands=('make fuzz FUZZ_SECONDS=20' 'make soak SOAK_SECONDS=60' 'REQUIRE_ENGINE_TESTS=1 make test')
fi
for command in "${commands[@]}"; do
  stage "$command" inside "$command"
done
stage "make run" make_run
echo "fresh-debian: passed"
exit 0
}
