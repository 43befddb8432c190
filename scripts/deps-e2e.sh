#!/usr/bin/env bash
# Installs what the end-to-end tests need: Debian's Chromium (driven by playwright-core,
# never a browser download of its own), node, coturn (relay-only ICE), iproute2 (the test's
# private network namespace), xdotool (typing into the agent's open-file dialog), and the
# node packages of tests/e2e from the committed lockfile. Safe to run again: present parts
# are skipped without network.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

apt_missing=()
[[ -x /usr/bin/chromium ]] || apt_missing+=(chromium)
command -v node >/dev/null 2>&1 || apt_missing+=(nodejs)
command -v npm >/dev/null 2>&1 || apt_missing+=(npm)
command -v turnserver >/dev/null 2>&1 || apt_missing+=(coturn)
command -v ip >/dev/null 2>&1 || apt_missing+=(iproute2)
command -v unshare >/dev/null 2>&1 || apt_missing+=(util-linux)
command -v xdotool >/dev/null 2>&1 || apt_missing+=(xdotool)
if ((${#apt_missing[@]})); then
  source "$(dirname "$0")/apt.sh"
  apt_install "${apt_missing[@]}"
fi

e2e=$root/tests/e2e
if [[ ! -d $e2e/node_modules/playwright-core || ! -d $e2e/node_modules/ws ]]; then
  # playwright-core never fetches browsers; the variable makes sure of it.
  (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
