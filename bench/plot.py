#!/usr/bin/python3
"""Cost per contact against book size for the driver's workloads 1, 2, 3 and 5, drawn from one
run of scripts/bench.sh (which calls this when matplotlib is there):

    /usr/bin/python3 bench/plot.py RESULTS_DIR [bench/cost_per_contact.png]

Needs matplotlib (Debian: apt-get install python3-matplotlib). Not part of CI.
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import parse  # noqa: E402


def series(w, workload, key="ours", per=None):
    points = {}
    for n, v in w.get(workload, {}).items():
        if v.get(key) is not None:
            points[n] = v[key] / (n if per == "n" else 1)
    return points


def main():
    folder = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else "bench/cost_per_contact.png"
    w, loose = parse(folder)
    panels = {
        "1 EnumRecords of the root (per contact)": {
            "driver": series(w, "EnumRecords (all), per contact"),
            "plain SQLite": series(w, "EnumRecords (all), per contact", "limit"),
            "peer (EBookSqlite)": series(w, "peer: enumeration, per contact", "peer"),
        },
        "2 ReadRecord by index (per read)": {
            "driver": series(w, "ReadRecord by index vs SQLite by key"),
            "plain SQLite by key": series(w, "ReadRecord by index vs SQLite by key", "limit"),
            "plain SQLite OFFSET": series(w, "ReadRecord by index vs SQLite OFFSET", "limit"),
        },
        "3 CreateRecord / UpdateRecord (per write, medians)": {
            "driver CreateRecord": series(w, "CreateRecord/root"),
            "driver UpdateRecord": series(w, "UpdateRecord"),
            "plain SQLite create": series(w, "CreateRecord/root", "limit"),
            "plain SQLite update": series(w, "UpdateRecord", "limit"),
            "peer add": series(w, "peer: add (CreateRecord)", "peer"),
        },
        "5 EnumFolders (per list; size = lists)": {
            "driver": series(w, "EnumFolders (whole tree)", per="n"),
            "plain SQLite": series(w, "EnumFolders (whole tree)", "limit", per="n"),
        },
    }
    fig, axes = plt.subplots(2, 2, figsize=(12, 9))
    for ax, (title, lines) in zip(axes.flat, panels.items()):
        for name, points in lines.items():
            if not points:
                continue
            sizes = sorted(points)
            style = "-" if name.startswith("driver") else "--"
            ax.plot(sizes, [points[s] for s in sizes], style, marker="o", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(title)
        ax.set_xlabel("lists in the book" if title.startswith("5") else "contacts in the book")
        ax.set_ylabel("µs per list" if title.startswith("5") else "µs per contact")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    about = "; ".join(line.split(": ", 1)[-1] for line in loose["machine"])
    fig.suptitle("Cost per contact against book size (" + about + ")")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print("wrote", out)


if __name__ == "__main__":
    main()
