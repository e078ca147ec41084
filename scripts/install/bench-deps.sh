#!/usr/bin/env bash
# Installs what the benchmark needs, when any of it is missing: the load
# generator, the web server it compares with, the plotter of its chart, a C
# compiler with the static C library, and the tools that pin and isolate the
# servers.
set -euo pipefail

# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
# Python comes with the machine image; Debian's own is the fallback.
extra=()
command -v python3 >/dev/null || extra+=(python3)

# The benchmark starts nginx itself from its own configuration; the package's
# system service must not start on port 80 while it is being installed. A
# policy that forbids starting services is in place for the install unless
# the host has one already.
policy=/usr/sbin/policy-rc.d
if [ "$(id -u)" -eq 0 ] && [ ! -e "$policy" ] &&
  ! dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q 'install ok installed'; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

"$source_dir/scripts/install/apt-install.sh" wrk nginx gnuplot-nox gcc g++ libc6-dev util-linux iproute2 procps curl "${extra[@]}"
