#!/usr/bin/env bash
# Every benchmark of the project in one run, each beside its limit (plain SQLite) and, where
# the desktop's contact store is installed, beside it: `make bench`, or
#   scripts/bench.sh [build-dir]          QARN_BENCH_QUICK=1: smoke sizes; QARN_BENCH_LARGE=1:
#                                         adds the 100,000-contact books; QARN_BENCH_HUGE=1:
#                                         adds memory.py's book of 1,200,000 contacts
# Each run keeps its outputs in <build-dir>/bench-results/<UTC time>/ (one file per program,
# summary.md from bench/results.py), <build-dir>/bench-results/latest naming the newest, and
# shows them on the terminal. Two full runs go into bench/README.md with
#   python3 bench/results.py RUN1 RUN2 --readme bench/README.md
# QARN_BENCH_ONLY=qarnbook-find (names as in the run lines below, commas between) runs only
# those. Timings depend on the machine and its load; nothing here is a pass or fail.
set -euo pipefail
build=${1:-build/release}
out="$build/bench-results/$(date -u '+%Y%m%d-%H%M%S')"
mkdir -p "$out"
ln -sfn "$(basename "$out")" "$build/bench-results/latest"
quick=()
[[ "${QARN_BENCH_QUICK:-0}" == 1 ]] && quick=(--quick)
# One seed for the whole run, printed by every program, so that a run can be replayed.
export QARN_BENCH_SEED=${QARN_BENCH_SEED:-$((RANDOM * 32768 + RANDOM))}

run() {  # run NAME COMMAND...: the output to the terminal and to $out/NAME.txt
  local name=$1 start=$SECONDS
  shift
  # QARN_BENCH_ONLY=NAME[,NAME...] runs those programs alone.
  [[ -z "${QARN_BENCH_ONLY:-}" || ",$QARN_BENCH_ONLY," == *",$name,"* ]] || return 0
  echo
  {
    echo "== $name: $* ($(date -u '+%Y-%m-%d %H:%M:%S UTC'), load $(cut -d' ' -f1-3 /proc/loadavg))"
    "$@" 2>&1
    echo "-- $name took $((SECONDS - start)) s"
  } | tee "$out/$name.txt"
}

{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "sqlite: $(pkg-config --modversion sqlite3 2>/dev/null || echo '?')"
  echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "folder: ${TMPDIR:-/tmp} ($(df -T "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}'))"
  echo "seed: $QARN_BENCH_SEED; quick ${QARN_BENCH_QUICK:-0}; large ${QARN_BENCH_LARGE:-0}; huge ${QARN_BENCH_HUGE:-0}"
} | tee "$out/machine.txt"

if [[ "${QARN_BENCH_QUICK:-0}" == 1 ]]; then
  export QARN_BENCH_SIZES=${QARN_BENCH_SIZES:-1000}
fi
[[ "${QARN_BENCH_LARGE:-0}" == 1 || -n "${QARN_BENCH_SIZES:-}" ]] || export QARN_BENCH_SIZES=1000,10000

run library "$build/bin/wab_bench" --benchmark_out="$out/wab_bench.json" --benchmark_out_format=json
[[ -f "$out/wab_bench.json" ]] && python3 bench/ratios.py "$out/wab_bench.json" | tee "$out/library-ratios.txt"
run writing "$build/bin/writing_bench" "${quick[@]}"
run folders "$build/bin/folder_tree_bench" "${quick[@]}"
run records "$build/bin/records_bench" "${quick[@]}"
run enumeration "$build/bin/enum_breakdown" "${quick[@]}"
run notify "$build/bin/notify_latency" "$([[ ${#quick[@]} -gt 0 ]] && echo 20 || echo 200)"
if [[ -x "$build/bin/peer_bench" ]]; then
  run peer "$build/bin/peer_bench" "${quick[@]}"
elif [[ -z "${QARN_BENCH_ONLY:-}" ]]; then
  echo
  echo "== peer: not built (the desktop's contact store is not installed; see bench/README.md)"
fi
if [[ ${#quick[@]} -gt 0 ]]; then
  qarnbook_sizes=(1000)
elif [[ "${QARN_BENCH_LARGE:-0}" == 1 ]]; then
  qarnbook_sizes=(10000 100000)
else
  qarnbook_sizes=(10000)
fi
run qarnbook python3 bench/qarnbook/import_export.py "$build" "${qarnbook_sizes[@]}"
# find.py times one size: the largest of the run.
run qarnbook-find python3 bench/qarnbook/find.py "$build" "${qarnbook_sizes[-1]}"
memory_flags=("${quick[@]}")
# The book of 1,200,000 contacts adds a quarter of an hour: only when asked for.
[[ "${QARN_BENCH_HUGE:-0}" == 1 ]] && memory_flags+=(--large)
run qarnbook-memory python3 bench/qarnbook/memory.py "$build" "${memory_flags[@]}"
echo "whole run: $SECONDS s" >> "$out/machine.txt"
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
