#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a test verdict: installs the packages,
# builds, and runs every test (unit, integration under Xvfb, end-to-end).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
if [[ -x $root/scripts/deps-e2e.sh ]]; then "$root/scripts/deps-e2e.sh"; fi
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
