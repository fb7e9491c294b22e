#!/usr/bin/env bash
# Every benchmark of the project in one run, each beside its limit (plain SQLite) and, where
# the desktop's contact store is installed, beside it: `make bench`, or
#   scripts/bench.sh [build-dir]          QARN_BENCH_QUICK=1: smoke sizes; QARN_BENCH_LARGE=1:
#                                         adds the 100,000-contact books (several minutes more)
# Outputs go to <build-dir>/bench-results/, one file per program, and to the terminal.
# Timings depend on the machine and its load; nothing here is a pass or fail.
set -euo pipefail
build=${1:-build/release}
out="$build/bench-results"
mkdir -p "$out"
quick=()
[[ "${QARN_BENCH_QUICK:-0}" == 1 ]] && quick=(--quick)

run() {  # run NAME COMMAND...: the output to the terminal and to $out/NAME.txt
  local name=$1
  shift
  echo
  echo "== $name: $* ($(date -u '+%Y-%m-%d %H:%M:%S UTC'), load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@" 2>&1 | tee "$out/$name.txt"
}

{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "sqlite: $(pkg-config --modversion sqlite3 2>/dev/null || echo '?')"
  echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "folder: ${TMPDIR:-/tmp} ($(df -T "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}'))"
} | tee "$out/machine.txt"

if [[ "${QARN_BENCH_QUICK:-0}" == 1 ]]; then
  export QARN_BENCH_SIZES=${QARN_BENCH_SIZES:-1000}
  wab_flags=(--benchmark_repetitions=3)
else
  wab_flags=()
fi
[[ "${QARN_BENCH_LARGE:-0}" == 1 || -n "${QARN_BENCH_SIZES:-}" ]] || export QARN_BENCH_SIZES=1000,10000

run library "$build/bin/wab_bench" "${wab_flags[@]}" \
  --benchmark_out="$out/wab_bench.json" --benchmark_out_format=json
python3 bench/ratios.py "$out/wab_bench.json" | tee "$out/library-ratios.txt"
run writing "$build/bin/writing_bench" "${quick[@]}"
run folders-records "$build/bin/folders_records_bench" "${quick[@]}"
run folder-walk "$build/bin/folder_walk_bench" "${quick[@]}"
run enumeration "$build/bin/enum_breakdown" "${quick[@]}"
run notify "$build/bin/notify_latency" "$([[ ${#quick[@]} -gt 0 ]] && echo 20 || echo 200)"
if [[ -x "$build/bin/peer_bench" ]]; then
  run peer "$build/bin/peer_bench" "${quick[@]}"
else
  echo
  echo "== peer: not built (the desktop's contact store is not installed; see bench/README.md)"
fi
run qarnbook python3 bench/qarnbook/import_export.py "$build" \
  "$([[ ${#quick[@]} -gt 0 ]] && echo 1000 || echo 10000)"
if [[ "${QARN_BENCH_LARGE:-0}" == 1 ]]; then
  run qarnbook-large python3 bench/qarnbook/import_export.py "$build" 100000
fi
run qarnbook-find python3 bench/qarnbook/find.py "$build" \
  "$([[ ${#quick[@]} -gt 0 ]] && echo 1000 || { [[ "${QARN_BENCH_LARGE:-0}" == 1 ]] && echo 100000 || echo 10000; })"
memory_flags=("${quick[@]}")
[[ "${QARN_BENCH_LARGE:-0}" == 1 ]] && memory_flags+=(--large)
run qarnbook-memory python3 bench/qarnbook/memory.py "$build" "${memory_flags[@]}"
python3 bench/results.py "$out" > "$out/summary.md"
echo
cat "$out/summary.md"
# The plot needs matplotlib, which CI does not install; Debian's own python3 has it once
# python3-matplotlib is installed.
for py in python3 /usr/bin/python3; do
  if "$py" -c 'import matplotlib' 2>/dev/null; then
    "$py" bench/plot.py "$out" "$out/cost_per_contact.png"
    break
  fi
done
echo
echo "Results in $out/ (summary.md; copy cost_per_contact.png to bench/ to publish it)"
