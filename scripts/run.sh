#!/usr/bin/env bash
# Installs what the agent needs, builds the agent alone (the tests are test.sh's), and starts
# the desktop agent on this display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" quelbrin-agent
exec "${BUILD_DIR:-$root/build}/quelbrin-agent" "$@"
