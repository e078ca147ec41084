#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet. As root it
# runs apt-get itself, saying first which packages and from where, and after
# how long it took; otherwise it prints the exact command and fails. The
# install starts no service and leaves none enabled that was not before
# (scripts/lib/quiet-install.sh).
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# shellcheck source=scripts/lib/quiet-install.sh
. "$source_dir/scripts/lib/quiet-install.sh"

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  fail "missing packages: ${missing[*]}; run as root: apt-get update && $cmd"
fi
export DEBIAN_FRONTEND=noninteractive
# Another install on this machine holds apt's lock for a while at most.
lock=(-o DPkg::Lock::Timeout=600)

# The repositories of apt's sources, as apt itself reads them.
sources() {
  local uris
  # shellcheck disable=SC2016 # apt expands the field name itself.
  uris=$(apt-get indextargets --format '$(REPO_URI)' 2>/dev/null | sort -u | paste -sd' ' -)
  echo "${uris:-the repositories of /etc/apt/sources.list*}"
}

echo "installing ${missing[*]} with apt-get from $(sources)"
start=$(date +%s)
# A fresh machine has no package lists yet; an install without them finds nothing.
if ! without_services apt-get install -y "${lock[@]}" --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
  apt-get update -qq "${lock[@]}"
  without_services apt-get install -y -q "${lock[@]}" --no-install-recommends "${missing[@]}" |
    grep -E '^(Need to get|After this operation|Setting up|E:|W:)' || true
  # The filter above hides apt's status; what counts is what dpkg now holds.
  for p in "${missing[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      fail "apt-get did not install $p; run: apt-get update && $cmd"
  done
fi
echo "installed ${missing[*]} in $(($(date +%s) - start)) s"
