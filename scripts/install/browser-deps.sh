#!/usr/bin/env bash
# Installs what the browser tests need, when any of it is missing: Debian's
# chromium with a font to draw text in, and the npm packages of tests/browser.
set -euo pipefail

# shellcheck source=scripts/lib/common.sh
. "$(dirname "$0")/../lib/common.sh"
root=$source_dir
# A Node.js of the machine's own is used where there is one; else Debian's
# (18 on Debian 12), which the pinned playwright-core supports.
extra=()
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
"$root/scripts/install/apt-install.sh" chromium fonts-dejavu-core "${extra[@]}"

if ! command -v chromium >/dev/null; then
  fail "the chromium package is installed but no chromium is on PATH"
fi
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    fail "$tool is missing; the browser tests need Node.js 18 or later with npm"
  fi
done
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 18 ]; then
  fail "node $(node --version) is too old; the browser tests need Node.js 18 or later"
fi

# npm ci leaves its own copy of the lock file in node_modules; an older copy
# means the committed lock file changed since the last install.
modules="$root/tests/browser/node_modules"
lock="$root/tests/browser/package-lock.json"
if [ ! -f "$modules/.package-lock.json" ] || [ "$lock" -nt "$modules/.package-lock.json" ]; then
  wanted=$(node -p 'Object.entries(require(process.argv[1]).devDependencies).map(([n, v]) => n + "@" + v).join(" ")' \
    "$root/tests/browser/package.json")
  echo "installing $wanted with npm ci from $(npm config get registry)"
  start=$(date +%s)
  # playwright-core downloads no browser, but the variable keeps it that way.
  (cd "$root/tests/browser" &&
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  echo "installed $wanted in $(($(date +%s) - start)) s"
fi
