#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzzing build for N seconds, in parallel, starting from the
# committed seed corpora, and prints the executions each reached. New inputs go to a work
# folder, not to the committed corpus; crashes are kept there as crash-* files.
#
#   scripts/fuzz.sh [seconds=30] [build=build/fuzz-asan] [target...]
#
# The build: CC=clang CXX=clang++ cmake -S . -B build/fuzz-asan -G Ninja -DQARN_SANITIZE=ON
#   -DQARN_FUZZ=ON (the script configures and builds it when it is missing).
# Environment: QARN_FUZZ_JOBS (targets at once, default: the number of cores),
#   QARN_FUZZ_OUT (work folder, default build/fuzz-out), QARN_FUZZ_MERGE=1 (merge what was
#   found into fuzz/corpus/<target>, minimized, after the run).
# Exit status: 1 when any target crashed or reported; its input is named in the output.
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
build=${2:-build/fuzz-asan}
shift $(( $# > 2 ? 2 : $# ))
jobs=${QARN_FUZZ_JOBS:-$(nproc)}
out=${QARN_FUZZ_OUT:-build/fuzz-out}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQARN_SANITIZE=ON -DQARN_FUZZ=ON >/dev/null || exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cc; do
    t=$(basename "$src" _fuzz.cc)
    targets+=("$t")
  done
fi
cmake --build "$build" --target $(printf '%s_fuzzer ' "${targets[@]}") >/dev/null || {
  echo "fuzz.sh: building the fuzz targets failed" >&2
  exit 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$out"
run() {
  local t=$1 bin="$build/bin/${1}_fuzzer"
  [ -x "$bin" ] || { echo "$t: no fuzzer built" > "$out/$t.result"; return 0; }
  mkdir -p "$out/$t/corpus"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  "$bin" -max_total_time="$secs" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    "${dict[@]}" -artifact_prefix="$out/$t/" "$out/$t/corpus" "fuzz/corpus/$t" \
    > "$out/$t.log" 2>&1
  local rc=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$')
  local speed
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    echo "$t: ok, ${execs:-?} executions (${speed:-?}/s) in ${secs} s" > "$out/$t.result"
  else
    echo "$t: FAILED (exit $rc), see $out/$t.log; inputs: $(ls "$out/$t"/crash-* "$out/$t"/leak-* "$out/$t"/timeout-* "$out/$t"/oom-* 2>/dev/null | tr '\n' ' ')" > "$out/$t.result"
  fi
}
export -f run
export build out secs
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run {}'

status=0
for t in "${targets[@]}"; do
  cat "$out/$t.result"
  grep -q FAILED "$out/$t.result" && status=1
  if [ "${QARN_FUZZ_MERGE:-0}" = 1 ] && [ -x "$build/bin/${t}_fuzzer" ]; then
    "$build/bin/${t}_fuzzer" -merge=1 "fuzz/corpus/$t" "$out/$t/corpus" >/dev/null 2>&1
  fi
done
exit $status
