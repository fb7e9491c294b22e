#!/usr/bin/python3
"""Cost per contact against book size for the driver's workloads 1, 2, 3 and 5 (medians), drawn
from one run of scripts/bench.sh (which calls this when matplotlib is there):

    /usr/bin/python3 bench/plot.py RESULTS_DIR [bench/cost_per_contact.png]

Needs matplotlib (Debian: apt-get install python3-matplotlib). Not part of CI.
"""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Run  # noqa: E402


def series(run, program, workload, key="ours", per=None):
    """{n: median µs} of one workload over the book sizes ("name@" matches every "name@n")."""
    points = {}
    for name in run.order.get(program, []):
        if name != workload and not (workload.endswith("@") and name.startswith(workload)
                                     and not name.endswith("/mean")):
            continue
        for n, v in run.get(program, name).items():
            if key in v:
                points[n] = v[key][0] / (n if per == "n" else 1)
    return points


def main():
    folder = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else "bench/cost_per_contact.png"
    run = Run(folder)
    panels = {
        "1 EnumRecords of the root (per contact)": {
            "driver, warm": series(run, "records", "EnumRecords/root/warm"),
            "driver, first after an open": series(run, "records", "EnumRecords/root/cold"),
            "plain SQLite": series(run, "records", "EnumRecords/root/warm", "limit"),
            "peer (EBookSqlite)": series(run, "peer", "peer: enumeration, per contact", "limit"),
        },
        "2 ReadRecord by index (per read)": {
            "driver, warm": series(run, "records", "ReadRecord/index/warm"),
            "driver, first after an open": series(run, "records", "ReadRecord/index/cold"),
            "plain SQLite by key": series(run, "records", "ReadRecord/index/warm", "limit"),
            "plain SQLite OFFSET": series(run, "records", "ReadRecord/index/warm vs OFFSET",
                                          "limit"),
        },
        "3 CreateRecord / UpdateRecord (per write, medians)": {
            "driver CreateRecord": series(run, "writing", "CreateRecord/root@"),
            "driver UpdateRecord": series(run, "writing", "UpdateRecord@"),
            "plain SQLite create": series(run, "writing", "CreateRecord/root@", "limit"),
            "plain SQLite update": series(run, "writing", "UpdateRecord@", "limit"),
            "peer add": series(run, "peer", "peer: add (CreateRecord)", "limit"),
        },
        "5 EnumFolders (per list; size = lists)": {
            "driver, warm": series(run, "folders", "EnumFolders/warm", per="n"),
            "driver, first after an open": series(run, "folders", "EnumFolders/cold", per="n"),
            "adjacency map on plain SQLite": series(run, "folders", "EnumFolders/warm", "limit",
                                                    per="n"),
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
    about = "; ".join(line.split(": ", 1)[-1] for line in run.machine[:2])
    fig.suptitle("Cost per contact against book size (" + about + ")")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print("wrote", out)


if __name__ == "__main__":
    main()
