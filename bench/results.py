#!/usr/bin/env python3
"""Reads one run of scripts/bench.sh (its bench-results folder) and prints, as Markdown, every
workload of the whole system with its ratios against the limit (plain SQLite) and the peer (the
desktop's contact store), then the targets and whether this run meets them.

usage: results.py RESULTS_DIR        (scripts/bench.sh runs it and keeps summary.md)

plot.py draws from the same parsed figures.
"""
import os
import re
import sys

NUM = r"([0-9.]+|-)"


def read(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f]


def num(text):
    return None if text in ("-", "") else float(text)


def parse(folder):
    """{workload: {n: {"ours": us, "limit": us, "peer": us, ...}}} and loose figures."""
    w = {}

    def put(workload, n, **values):
        w.setdefault(workload, {}).setdefault(n, {}).update(
            {k: v for k, v in values.items() if v is not None})

    # writing: name n drv_mean sql_mean ratio drv_median sql_median ratio
    for line in read(folder, "writing.txt"):
        m = re.match(rf"(\S+)\s+(\d+)\s+{NUM}\s+{NUM}\s+{NUM}\s+{NUM}\s+{NUM}\s+{NUM}$", line)
        if m:
            name, n = m.group(1), int(m.group(2))
            put(name, n, ours=num(m.group(6)) or num(m.group(3)),
                limit=num(m.group(7)) or num(m.group(4)),
                ours_mean=num(m.group(3)), limit_mean=num(m.group(4)))
    # folders and records: "<name>  n  driver X us  sqlite Y us  ratio R"
    for line in read(folder, "folders-records.txt"):
        m = re.match(r"(.+?)\s+(\d+)\s+driver\s+([0-9.]+) us\s+sqlite\s+([0-9.]+) us", line)
        if m:
            put(m.group(1).strip(), int(m.group(2)), ours=float(m.group(3)),
                limit=float(m.group(4)))
    # peer: "<name> x<n>  n  driver peer ratio"
    for line in read(folder, "peer.txt"):
        m = re.match(r"(.+?) x\d+\s+(\d+)\s+([0-9.]+)\s+([0-9.]+)\s+[0-9.]+$", line)
        if m:
            put("peer: " + m.group(1).strip(), int(m.group(2)), ours=float(m.group(3)),
                peer=float(m.group(4)))
    # enumeration breakdown: per-contact n sqlite decode library driver ...
    for line in read(folder, "enumeration.txt"):
        m = re.match(r"per-contact\s+(\d+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)", line)
        if m:
            put("breakdown", int(m.group(1)), sqlite=float(m.group(2)),
                decode=float(m.group(3)), library=float(m.group(4)), driver=float(m.group(5)))
    rss = [l.lstrip("# ") for l in read(folder, "enumeration.txt") if "peak resident" in l]
    loose = {"notify": [l for l in read(folder, "notify.txt") if "median" in l],
             "host_rss": rss,
             "qarnbook": read(folder, "qarnbook.txt"),
             "qarnbook_large": read(folder, "qarnbook-large.txt"),
             "qarnbook_memory": read(folder, "qarnbook-memory.txt"),
             "library": read(folder, "library-ratios.txt"),
             "machine": read(folder, "machine.txt")}
    return w, loose


def fmt(x):
    if x is None:
        return ""
    return f"{x:,.0f}" if x >= 100 else f"{x:.2f}" if x < 10 else f"{x:.1f}"


def ratio_text(r):
    if r is None:
        return ""
    return f"{r:,.0f}" if r >= 100 else f"{r:.3g}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def main(folder):
    w, loose = parse(folder)
    print("Machine: " + "; ".join(loose["machine"]))
    print()
    print("| Workload | n | ours µs | limit µs | ours / limit | peer µs | ours / peer |")
    print("|---|---|---|---|---|---|---|")
    for workload in w:
        if workload == "breakdown":
            continue
        for n, v in sorted(w[workload].items()):
            r1, r2 = ratio(v.get("ours"), v.get("limit")), ratio(v.get("ours"), v.get("peer"))
            print(f"| {workload} | {n:,} | {fmt(v.get('ours'))} | {fmt(v.get('limit'))} | "
                  f"{ratio_text(r1)} | {fmt(v.get('peer'))} | {ratio_text(r2)} |")
    if "breakdown" in w:
        print()
        print("| Enumerated contact, n | SQLite row | + decode | library (open, read, release) "
              "| driver EnumRecords |")
        print("|---|---|---|---|---|")
        for n, v in sorted(w["breakdown"].items()):
            print(f"| {n:,} | {fmt(v['sqlite'])} | {fmt(v['decode'])} | {fmt(v['library'])} | "
                  f"{fmt(v['driver'])} |")

    print()
    print("Targets (this run):")
    print()

    def get(workload, n, key="ours"):
        return w.get(workload, {}).get(n, {}).get(key)

    def verdict(ok):
        return "met" if ok else "MISSED"

    for n in sorted(w.get("EnumRecords (all), per contact", {})):
        r = ratio(get("EnumRecords (all), per contact", n), get("EnumRecords (all), per contact", n, "limit"))
        print(f"- enumeration ≤ 3× the limit at {n:,}: {r:.2f} — {verdict(r <= 3)}")
    for n in sorted(w.get("peer: enumeration, per contact", {})):
        v = w["peer: enumeration, per contact"][n]
        r = v["peer"] / v["ours"]
        print(f"- enumeration ≥ 10× faster than the peer at {n:,}: {r:.1f}× — {verdict(r >= 10)}")
    idx = w.get("ReadRecord by index vs SQLite by key", {})
    if 1000 in idx and max(idx) >= 100000:
        r = idx[max(idx)]["ours"] / idx[1000]["ours"]
        print(f"- positional read flat within 1.5× from 1,000 to {max(idx):,}: {r:.2f} — "
              f"{verdict(r <= 1.5)}")
    off = w.get("ReadRecord by index vs SQLite OFFSET", {})
    if off:
        n = max(off)
        r = off[n]["limit"] / off[n]["ours"]
        print(f"- positional read ≥ 20× faster than OFFSET at {n:,}: {r:,.0f}× — {verdict(r >= 20)}")
    for name in ("CreateRecord/root", "CreateRecord/list", "UpdateRecord", "MoveRecord/list->list",
                 "EmptyFolder/list", "EmptyFolder/root"):
        for workload in w:
            if workload.split("@")[0] != name:
                continue
            for n, v in sorted(w[workload].items()):
                r = ratio(v.get("ours"), v.get("limit"))
                if r is not None:
                    print(f"- {workload} ≤ 1.3× the limit at {n:,} (medians; means "
                          f"{fmt(v.get('ours_mean'))} / {fmt(v.get('limit_mean'))}): {r:.2f} — "
                          f"{verdict(r <= 1.3)}")
    for n, v in sorted(w.get("peer: add (CreateRecord)", {}).items()):
        r = v["peer"] / v["ours"]
        print(f"- add ≥ 2× faster than the peer at {n:,}: {r:.1f}× — {verdict(r >= 2)}")
    folders = w.get("EnumFolders (whole tree)", {})
    if 100 in folders:
        t = folders[100]["ours"] / 1000
        print(f"- 100 lists enumerated under 50 ms: {t:.1f} ms — {verdict(t < 50)}")
    if 1000 in folders:
        t = folders[1000]["ours"] / 1e6
        print(f"- 1,000 lists, aim under 2 s: {t:.2f} s — {verdict(t < 2)}")
    if loose["host_rss"]:
        last = loose["host_rss"][-1]
        mib = float(re.search(r"([0-9.]+) MiB", last).group(1))
        print(f"- memory, {last} (EnumRecords, enum_breakdown): under 100 MB — {verdict(mib * 1.048576 < 100)}")
    for line in loose["library"]:
        if "peak RSS" in line:
            print(f"- memory, the library alone: {line.strip()}")
    for line in loose["notify"]:
        print(f"- notification latency: {' '.join(line.split())}")
    for key, title in (("qarnbook", "qarnbook import and export:"),
                       ("qarnbook_large", "qarnbook import and export of 100,000 contacts:"),
                       ("qarnbook_memory", "qarnbook peak memory (import, list, export):")):
        if loose[key]:
            print()
            print(title)
            print()
            print("```")
            print("\n".join(loose[key]))
            print("```")


if __name__ == "__main__":
    main(sys.argv[1])
