#!/bin/sh
# Checks the systemd unit: systemd-analyze verify finds nothing to say about
# it (with ExecStart naming the binary that was built, and without the man
# page, which only an installation has), and its memory limits are a soft
# one below a hard one, with no swap. Exits 77 (skipped) without
# systemd-analyze.
#   unit_check.sh UNIT BINARY
set -eu
unit=$1 binary=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "no systemd-analyze" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -e "s#^ExecStart=.*#ExecStart=$binary#" -e '/^Documentation=/d' "$unit" >"$work/container-api.service"
systemd-analyze verify "$work/container-api.service" >"$work/said" 2>&1 || true
if [ -s "$work/said" ]; then
  echo "systemd-analyze verify:" >&2
  cat "$work/said" >&2
  exit 1
fi

# The value of one setting, or nothing.
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
high=$(setting MemoryHigh) max=$(setting MemoryMax) swap=$(setting MemorySwapMax)
case "$high$max" in
  *%*%) ;;
  *) echo "MemoryHigh ($high) and MemoryMax ($max) are not shares of the RAM" >&2; exit 1 ;;
esac
if [ "${high%\%}" -ge "${max%\%}" ]; then
  echo "MemoryHigh ($high) is not below MemoryMax ($max)" >&2
  exit 1
fi
[ "$swap" = 0 ] || { echo "MemorySwapMax is '$swap', not 0" >&2; exit 1; }
echo "unit verified; MemoryHigh=$high MemoryMax=$max MemorySwapMax=$swap"
