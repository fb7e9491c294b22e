#!/usr/bin/env python3
"""Medians and ratios of a wab_bench JSON run against the targets of the address-book library.

usage: ratios.py bench.json
"""
import json
import sys
from collections import defaultdict


def main(path):
    with open(path) as f:
        data = json.load(f)
    med = {}
    rss = {}
    for b in data["benchmarks"]:
        name = b["name"]
        if b.get("aggregate_name") == "median":
            base = name.rsplit("/repeats:", 1)[0]
            med[base] = b["real_time"]
        elif "peak_rss_MiB" in b:
            rss[name.split("/iterations")[0]] = b["peak_rss_MiB"]
    sizes = sorted({int(k.rsplit("/", 1)[1]) for k in med})

    def m(name, n):
        return med.get(f"{name}/{n}")

    rows = []
    def ratio(label, a, b, limit):
        for n in sizes:
            x, y = m(a, n), m(b, n)
            if x is None or y is None:
                continue
            r = x / y
            ok = "met" if r <= limit else f"missed by {r / limit:.2f}x"
            rows.append((label, n, f"{x:.2f}", f"{y:.2f}", f"{r:.2f}", f"<= {limit}", ok))

    ratio("read 73 props vs own read txn", "Wab/OpenAndRead73", "Plain/Read73/OwnTransaction", 2.0)
    ratio("read 73 props vs one txn over all", "Wab/OpenAndRead73", "Plain/Read73/OneTransaction", 2.0)
    ratio("new contact, 50 props, durable", "Wab/SaveNew50", "Plain/Insert50", 1.2)
    ratio("member add + remove, durable", "Wab/MemberAddRemove", "Plain/MemberAddRemove", 1.2)
    print(f"{'target':36} {'N':>7} {'wab us':>10} {'plain us':>10} {'ratio':>6} {'limit':>7}  result")
    for r in rows:
        print(f"{r[0]:36} {r[1]:>7} {r[2]:>10} {r[3]:>10} {r[4]:>6} {r[5]:>7}  {r[6]}")
    print()
    seek = {n: m("Wab/TableSeekQuery", n) for n in sizes if m("Wab/TableSeekQuery", n)}
    for n, t in seek.items():
        print(f"table+restrict+seek+query  N={n:>7}: {t:8.2f} us   LIMIT 1 OFFSET k: "
              f"{m('Plain/LimitOffset', n) or float('nan'):10.2f} us")
    if len(seek) >= 2:
        lo, hi = seek[min(seek)], seek[max(seek)]
        r = hi / lo
        print(f"  constant in size: {max(seek)} vs {min(seek)} = {r:.2f}x (<= 1.5: "
              f"{'met' if r <= 1.5 else 'missed'}); under 30 us at the largest: "
              f"{'met' if hi < 30 else 'missed'}")
    for name, mib in rss.items():
        print(f"{name}: peak RSS {mib:.1f} MiB (< 100: {'met' if mib < 100 else 'missed'})")


if __name__ == "__main__":
    main(sys.argv[1])
