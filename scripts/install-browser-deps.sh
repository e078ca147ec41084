#!/usr/bin/env bash
# Installs what the browser tests need, when any of it is missing: Debian's
# chromium with a font to draw text in, and the npm packages of tests/browser.
# As root it runs apt-get itself; otherwise it prints the exact command and fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
packages=(chromium fonts-dejavu-core)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  cmd="apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run as root: apt-get update && $cmd" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine has no package lists yet; an install without them finds nothing.
  if ! apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
    apt-get update -qq
    $cmd
  fi
fi

if ! command -v chromium >/dev/null; then
  echo "the chromium package is installed but no chromium is on PATH" >&2
  exit 1
fi
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing; the browser tests need Node 20 or later with npm" >&2
    exit 1
  fi
done

# npm ci leaves its own copy of the lock file in node_modules; an older copy
# means the committed lock file changed since the last install.
modules="$root/tests/browser/node_modules"
lock="$root/tests/browser/package-lock.json"
if [ ! -f "$modules/.package-lock.json" ] || [ "$lock" -nt "$modules/.package-lock.json" ]; then
  # playwright-core downloads no browser, but the variable keeps it that way.
  (cd "$root/tests/browser" &&
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
