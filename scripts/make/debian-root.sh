#!/usr/bin/env bash
# Lays out a fresh minimal Debian 12 root file system in a directory:
#
#   scripts/make/debian-root.sh [--include=PKG,PKG...] [--cache-dir=DIR] [--rebuild] TARGET
#
# The first time, debootstrap (installed on the host when missing) builds a
# `--variant=minbase bookworm` root, with the packages of --include added,
# from the Debian mirror that the host's own apt sources name. The result is
# kept as a tarball in the cache directory, keyed by the package list and the
# mirror, so later runs with the same list only unpack it. Every run unpacks a
# fresh copy into TARGET, which must be missing or empty.
#
#   --include=a,b    extra packages for the root (e.g. systemd,dbus,docker.io)
#   --cache-dir=DIR  where the tarballs live; default $CONTAINER_API_ROOT_CACHE,
#                    else $XDG_CACHE_HOME/container-api-ci when that is set,
#                    else /var/cache/container-api-ci
#   --rebuild        build the tarball anew even when one is cached
#
# Runs as root. Prints the tarball's path and how long each step took on
# standard error; the root itself has nothing of the host in it.
set -euo pipefail

suite=bookworm
variant=minbase

usage_lines=2,19
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"

include=
cache=
rebuild=0
target=
for arg in "$@"; do
  case $arg in
  --include=*) include=${arg#--include=} ;;
  --cache-dir=*) cache=${arg#--cache-dir=} ;;
  --rebuild) rebuild=1 ;;
  -h | --help) usage ;;
  -*) unknown_argument "$arg" ;;
  *)
    [ -z "$target" ] || usage
    target=$arg
    ;;
  esac
done
[ -n "$target" ] || usage
need_root "building and unpacking a root file system needs root"

if [ -z "$cache" ]; then
  if [ -n "${CONTAINER_API_ROOT_CACHE:-}" ]; then
    cache=$CONTAINER_API_ROOT_CACHE
  elif [ -n "${XDG_CACHE_HOME:-}" ]; then
    cache=$XDG_CACHE_HOME/container-api-ci
  else
    cache=/var/cache/container-api-ci
  fi
fi

# Prints the first mirror of the host's apt sources that carries the suite
# itself (not -updates or -security), from one-line and deb822 files alike.
host_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '
      $1 == "deb" {
        i = 2
        # Options in brackets may hold blanks: skip to the closing one.
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == s) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas are separated by blank lines; fields are case-insensitive.
    awk -v s="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " s " ") && enabled != "no" && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = suites = uris = ""; enabled = "yes"
      }
      BEGIN { enabled = "yes" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "types") types = val
        else if (key == "suites") suites = val
        else if (key == "uris") uris = val
        else if (key == "enabled") enabled = tolower(val)
      }
      END { if (!found) flush() }' "$f"
  done
}

mirror=$(host_mirror | head -n 1)
[ -n "$mirror" ] || fail "no '$suite' source in /etc/apt/sources.list or /etc/apt/sources.list.d/"

# The key: what makes two roots differ. Package order and repeats do not.
packages=$(tr ',' '\n' <<<"$include" | sed '/^$/d' | sort -u | paste -sd, -)
key=$(printf '%s\n' "$suite" "$variant" "$(dpkg --print-architecture)" "$mirror" "$packages" | sha256sum | cut -c1-16)
tarball=$cache/$suite-$variant-$key.tar.gz

now() { date +%s; }

if [ "$rebuild" = 1 ] || [ ! -s "$tarball" ]; then
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap from the host's apt sources"
    t0=$(now)
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends debootstrap >/dev/null 2>&1 ||
      { apt-get update -qq -o DPkg::Lock::Timeout=600 &&
        apt-get install -y -o DPkg::Lock::Timeout=600 --no-install-recommends debootstrap >/dev/null; } ||
      fail "could not install debootstrap"
    say "debootstrap installed in $(($(now) - t0)) s"
  fi
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/build.XXXXXX")
  # A half-built root is never left behind, nor taken for a finished one.
  trap 'rm -rf "$work"' EXIT
  say "building a $variant $suite root from $mirror${packages:+ with $packages}"
  t0=$(now)
  opts=(--variant="$variant")
  [ -z "$packages" ] || opts+=(--include="$packages")
  if ! debootstrap "${opts[@]}" "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log" >&2
    fail "debootstrap failed (the lines above are the end of its log)"
  fi
  # Downloaded packages belong to no root: the tarball keeps only installed state.
  rm -f "$work/root/var/cache/apt/archives/"*.deb
  # debootstrap copies in the host's resolver and name; whoever uses the root
  # brings its own.
  rm -f "$work/root/etc/resolv.conf" "$work/root/etc/hostname"
  tar --numeric-owner --xattrs --acls -C "$work/root" -czf "$work/root.tar.gz" .
  mv "$work/root.tar.gz" "$tarball"
  rm -rf "$work"
  trap - EXIT
  say "built $tarball in $(($(now) - t0)) s"
fi

mkdir -p "$target"
[ -z "$(ls -A "$target")" ] || fail "$target is not empty"
t0=$(now)
tar --numeric-owner --xattrs --acls -C "$target" -xzf "$tarball"
say "unpacked $tarball into $target in $(($(now) - t0)) s"
