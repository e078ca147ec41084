#!/bin/sh
# Checks the systemd units: systemd-analyze verify finds nothing to say about
# the service and the socket unit beside it (with ExecStart naming the binary
# that was built, and without the man page, which only an installation has);
# the service's memory limits are a soft one below a hard one, with no swap;
# the socket listens on port 3000 alone and is wanted by sockets.target; and
# the service starts without the socket (it neither requires nor binds to
# it). Exits 77 (skipped) without systemd-analyze.
#   unit_check.sh UNIT BINARY
set -eu
unit=$1 binary=$2
socket=${unit%.service}.socket
command -v systemd-analyze >/dev/null 2>&1 || { echo "no systemd-analyze" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s#^ExecStart=.*#ExecStart=$binary#" -e '/^Documentation=/d' "$unit" >"$work/container-api.service"
sed -e '/^Documentation=/d' "$socket" >"$work/container-api.socket"
for u in container-api.service container-api.socket; do
  systemd-analyze verify "$work/$u" >"$work/said" 2>&1 || true
  if [ -s "$work/said" ]; then
    echo "systemd-analyze verify $u:" >&2
    cat "$work/said" >&2
    exit 1
  fi
done

# The value of one setting of a unit, or nothing; every value with all.
setting() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
all() { sed -n "s/^$2=//p" "$1" | paste -sd' ' -; }
high=$(setting "$unit" MemoryHigh) max=$(setting "$unit" MemoryMax) swap=$(setting "$unit" MemorySwapMax)
case "$high$max" in
  *%*%) ;;
  *) echo "MemoryHigh ($high) and MemoryMax ($max) are not shares of the RAM" >&2; exit 1 ;;
esac
if [ "${high%\%}" -ge "${max%\%}" ]; then
  echo "MemoryHigh ($high) is not below MemoryMax ($max)" >&2
  exit 1
fi
[ "$swap" = 0 ] || { echo "MemorySwapMax is '$swap', not 0" >&2; exit 1; }

listen=$(all "$socket" ListenStream)
[ "$listen" = 3000 ] || { echo "the socket listens on '$listen', not on 3000 alone" >&2; exit 1; }
wanted=$(all "$socket" WantedBy)
[ "$wanted" = sockets.target ] || { echo "the socket is wanted by '$wanted', not sockets.target" >&2; exit 1; }
for dep in Requires BindsTo Requisite PartOf; do
  if grep -Eq "^$dep=.*container-api\.socket" "$unit"; then
    echo "the service names the socket in $dep=: it would not start without it" >&2
    exit 1
  fi
done
echo "units verified; MemoryHigh=$high MemoryMax=$max MemorySwapMax=$swap; socket ListenStream=$listen, not required"
