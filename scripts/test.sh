#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a test verdict: installs the packages,
# builds, and runs every test (unit, integration under Xvfb, end-to-end), then builds again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit and integration tests there.
# Arguments, when given, go to one plain ctest run on the plain build instead of the phases.
# QUELBRIN_SKIP_SANITIZE=1 leaves the sanitizer pass out (for a quicker run by hand).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Each phase ends with its time since the start, so a slow run shows where it went.
mark() { printf '== %s: %d:%02d\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
"$root/scripts/deps.sh"
if [[ -x $root/scripts/deps-e2e.sh ]]; then "$root/scripts/deps-e2e.sh"; fi
mark packages
"$root/scripts/build.sh"
mark build
build=${BUILD_DIR:-$root/build}
cd "$build"
# Every phase's ctest report is kept too, so that the end can name each test that was skipped.
ctest_log=$(mktemp)
ctest() { command ctest "$@" | tee -a "$ctest_log"; return "${PIPESTATUS[0]}"; }
if (($#)); then
  exec ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
fi
sanitize=1
[[ ${QUELBRIN_SKIP_SANITIZE:-0} == 1 ]] && sanitize=0
asan=${SANITIZE_BUILD_DIR:-$root/build-asan}
asan_log=$(mktemp)
asan_pid=
# Unit tests are many and short; the tests that start X servers, windows and browsers get
# fewer at a time so their time bounds hold on a small machine.
rc=0
ctest --output-on-failure -j "$(nproc)" --timeout 300 -L unit || rc=1
mark unit
if ((sanitize)); then
  # The sanitizer build takes the cores the X and browser tests leave idle: at the lowest
  # priority, so it never takes time from their bounds.
  (BUILD_DIR=$asan QUELBRIN_SANITIZE=1 QUELBRIN_BUILD_BENCH=0 nice -n 19 "$root/scripts/build.sh") >"$asan_log" 2>&1 &
  asan_pid=$!
fi
ctest --output-on-failure -j 2 --timeout 600 -L integration || rc=1
mark integration
# A real browser, X servers and GTK dialogs: one at a time, and a test that fails has failed.
ctest --output-on-failure -j 1 --timeout 900 -L e2e || rc=1
mark e2e

if ((sanitize)); then
  if ! wait "$asan_pid"; then
    cat "$asan_log"
    echo "the sanitizer build failed" >&2
    exit 1
  fi
  mark "sanitizer build"
  # The sanitizers slow every test several times over: more time each, the same parallelism.
  cd "$asan"
  ctest --output-on-failure -j "$(nproc)" --timeout 600 -L unit || rc=1
  mark "sanitizer unit"
  ctest --output-on-failure -j 2 --timeout 900 -L integration || rc=1
  mark "sanitizer integration"
fi
skipped=$(sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \(Skipped\)$/\1/p' "$ctest_log" | sort -u)
rm -f "$ctest_log"
if [[ -n $skipped ]]; then
  echo "tests skipped, as they cannot apply on this machine:"
  printf '  %s\n' $skipped
fi
exit $rc
