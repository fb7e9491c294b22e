#!/usr/bin/env python3
"""The address-book library's targets from a wab_bench JSON run: each workload's median and
spread (smallest-largest) over its repetitions, and the ratio to plain SQLite repetition by
repetition (repetition i of one beside repetition i of the other), as median and spread.

usage: ratios.py bench.json

Lines beginning "= " are bench_support.h's report format, which bench/results.py reads.
"""
import json
import re
import statistics
import sys
from collections import defaultdict


def figure(x):
    a = abs(x)
    return f"{x:.0f}" if a >= 100 else f"{x:.1f}" if a >= 10 else f"{x:.2f}" if a >= 1 else f"{x:.3g}"


def spread(values, unit=""):
    return f"{figure(statistics.median(values))}{unit} ({figure(min(values))}-{figure(max(values))})"


def main(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(dict)  # "Name/N" -> {repetition: us}
    rss = {}
    for b in data["benchmarks"]:
        if "peak_rss_MiB" in b:
            rss[b["run_name"].split("/iterations")[0]] = b["peak_rss_MiB"]
            continue
        if b.get("run_type") != "iteration":
            continue
        base = re.sub(r"/repeats:\d+$", "", b["run_name"])
        runs[base][b.get("repetition_index", 0)] = b["real_time"]
    sizes = sorted({int(k.rsplit("/", 1)[1]) for k in runs if k.rsplit("/", 1)[1].isdigit()})

    def line(label, a, b, n, limit):
        x, y = runs.get(f"{a}/{n}"), runs.get(f"{b}/{n}")
        if not x or not y:
            return
        common = sorted(set(x) & set(y))
        ratios = [x[i] / y[i] for i in common]
        r = statistics.median(ratios)
        print(f"= library: {label} | n {n} | ours {spread(list(x.values()), ' us')} | "
              f"limit {spread(list(y.values()), ' us')} | ratio {spread(ratios)} | runs {len(common)}")
        if limit is not None:
            print(f"#   target <= {limit}: {'met' if r <= limit else f'MISSED by {r / limit:.2f}x'}")

    targets = [
        ("read 73 props vs plain in its own read transaction", "Wab/OpenAndRead73",
         "Plain/Read73/OwnTransaction", 2.0),
        ("read 73 props vs plain in one read transaction over all", "Wab/OpenAndRead73",
         "Plain/Read73/OneTransaction", 2.0),
        ("new contact of 50 props, durable", "Wab/SaveNew50", "Plain/Insert50", 1.2),
        ("member added and removed, durable", "Wab/MemberAddRemove", "Plain/MemberAddRemove", 1.2),
        ("table, restriction, seek and one row vs LIMIT 1 OFFSET k", "Wab/TableSeekQuery",
         "Plain/LimitOffset", None),
    ]
    for label, a, b, limit in targets:
        for n in sizes:
            line(label, a, b, n, limit)
    seek = {n: runs[f"Wab/TableSeekQuery/{n}"] for n in sizes if f"Wab/TableSeekQuery/{n}" in runs}
    if len(seek) >= 2:
        lo, hi = min(seek), max(seek)
        r = statistics.median(seek[hi].values()) / statistics.median(seek[lo].values())
        print(f"# table seek constant in size: {hi} vs {lo} = {r:.2f}x of the medians "
              f"(<= 1.5: {'met' if r <= 1.5 else 'MISSED'}); under 30 us at {hi}: "
              f"{'met' if statistics.median(seek[hi].values()) < 30 else 'MISSED'}")
    visits = runs.get("Wab/ListVisit/1000")
    if visits:
        print(f"# one list visit of the old folder walk: {spread(list(visits.values()), ' us')}")
    for name, mib in rss.items():
        print(f"# {name}: peak RSS {mib:.1f} MiB (< 100: {'met' if mib < 100 else 'MISSED'})")


if __name__ == "__main__":
    main(sys.argv[1])
