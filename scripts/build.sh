#!/usr/bin/env bash
# Configures and builds: the targets given as arguments (scripts/run.sh builds only the
# agent), or everything, the tests included, without any. BUILD_DIR (default build/) and
# QUELBRIN_SANITIZE=1 (AddressSanitizer + UndefinedBehaviorSanitizer) and QUELBRIN_BUILD_BENCH=0
# (no micro-benchmarks) may be set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sanitize=OFF
[[ ${QUELBRIN_SANITIZE:-0} == 1 ]] && sanitize=ON
bench=ON
[[ ${QUELBRIN_BUILD_BENCH:-1} == 0 ]] && bench=OFF
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" "${generator[@]}" -DQUELBRIN_SANITIZE=$sanitize -DQUELBRIN_BUILD_BENCH=$bench
else
  cmake -S "$root" -B "$build" -DQUELBRIN_SANITIZE=$sanitize -DQUELBRIN_BUILD_BENCH=$bench >/dev/null
fi
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
