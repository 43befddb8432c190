#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UBSan on every
# module) in build-fuzz/ and runs each for SECONDS (default 60), one after the other.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# FUZZ_JOBS (default 1) runs that many fuzzing processes per target. FUZZ_RUNS, when set,
# runs each target for that many executions (shared out over its jobs) instead of SECONDS.
# FUZZ_MAX_LEN (default 4096) bounds the inputs' size. FUZZ_TIMEOUT (default 10) is the seconds
# one input may take: more on a machine busy with other work, where a starved run is slow. Prints one line per target, then
# "N passed, M failed"; what a target found is kept under build-fuzz/findings/.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-1}
max_len=${FUZZ_MAX_LEN:-4096}
timeout=${FUZZ_TIMEOUT:-10}
budget=(-max_total_time="$seconds")
[[ -n ${FUZZ_RUNS:-} ]] && budget=(-runs=$(((FUZZ_RUNS + jobs - 1) / jobs)))

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n '/^set(QUELBRIN_FUZZ_TARGETS/,/)/p' "$root/fuzz/CMakeLists.txt" |
                         tr ' ()' '\n\n\n' | grep -v -e '^$' -e QUELBRIN_FUZZ_TARGETS -e '^set$')
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" "${generator[@]}" -DQUELBRIN_FUZZ=ON \
    -DQUELBRIN_BUILD_TESTS=OFF -DQUELBRIN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}" >/dev/null || {
  echo "fuzz build failed (cmake --build $build shows why)"
  exit 1
}

findings=$build/findings
passed=0
failed=0
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  out=$findings/$t
  mkdir -p "$work" "$out"
  dict=()
  [[ -f $root/fuzz/dict/$t.dict ]] && dict=(-dict="$root/fuzz/dict/$t.dict")
  log=$out/fuzz.log
  parallel=()
  ((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
  rm -f "$out"/fuzz-*.log
  # The working corpus grows in build-fuzz; the seeds in the repository stay as they are.
  # Parallel jobs write their logs (fuzz-N.log) into the current folder.
  (cd "$out" && "$build/fuzz/${t}_fuzz" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" "${budget[@]}" \
    -artifact_prefix="$out/" -rss_limit_mb=2048 -timeout="$timeout" -max_len="$max_len" -print_final_stats=1 \
    "${parallel[@]}" >"$log" 2>&1)
  rc=$?
  # With several jobs, the main log repeats each job's log as the job ends: count the jobs'.
  logs=("$log")
  ((jobs > 1)) && logs=("$out"/fuzz-*.log)
  runs=$(grep -h 'stat::number_of_executed_units' "${logs[@]}" 2>/dev/null | awk '{s += $2} END {print s + 0}')
  found=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
          -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  if ((rc == 0 && found == 0)); then
    passed=$((passed + 1))
    echo "$t: $runs executions, nothing found"
  else
    failed=$((failed + 1))
    echo "$t: $runs executions, $found finding(s) (exit $rc) in $out"
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
