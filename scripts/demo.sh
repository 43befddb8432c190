#!/usr/bin/env bash
# A demonstration on one machine: installs and builds as run.sh does (and Chromium and node
# as deps-e2e.sh does), then runs the test signaling server of tests/e2e on loopback, the
# agent on this display pointed at it, and the test viewer page in a Chromium window.
# The test server stands in for a real one; the agent's settings live in a scratch home.
# `--check` consents as the agent's window would, waits for decoded frames and ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/deps-e2e.sh"
"$root/scripts/build.sh" quelbrin-agent
export QUELBRIN_AGENT_EXE=${BUILD_DIR:-$root/build}/quelbrin-agent
exec node "$root/tests/e2e/lib/demo.mjs" "$@"
