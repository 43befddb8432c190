#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a test verdict: installs the packages,
# builds, and runs every test (unit, integration under Xvfb, end-to-end).
# Arguments, when given, go to one plain ctest run instead of the three phases.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
if [[ -x $root/scripts/deps-e2e.sh ]]; then "$root/scripts/deps-e2e.sh"; fi
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
cd "$build"
if (($#)); then
  exec ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
fi
# Unit tests are many and short; the tests that start X servers, windows and browsers get
# fewer at a time so their time bounds hold on a small machine.
rc=0
ctest --output-on-failure -j "$(nproc)" --timeout 300 -L unit || rc=1
ctest --output-on-failure -j 2 --timeout 600 -L integration || rc=1
ctest --output-on-failure -j 1 --timeout 900 -L e2e || rc=1
exit $rc
