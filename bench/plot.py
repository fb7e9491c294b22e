#!/usr/bin/python3
"""Cost per contact against book size for the driver's workloads 1, 2, 3 and 5.

The figures are the medians measured for bench/README.md ("Issue 9 targets"), one run of
writing_bench, folders_records_bench (QARN_BENCH_LARGE=1 --records for 100,000) and
peer_bench on the build machine; replace them with a new run's and draw again:

    /usr/bin/python3 bench/plot.py [bench/cost_per_contact.png]

Needs matplotlib (Debian: apt-get install python3-matplotlib). Not part of CI.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Workload: {store: {book size: microseconds per contact (5: per list)}}
FIGURES = {
    "1 EnumRecords (per contact)": {
        "driver": {1000: 6.5, 10000: 7.0, 100000: 7.1},
        "plain SQLite": {1000: 5.8, 10000: 3.2, 100000: 3.2},
        "peer (EBookSqlite)": {1000: 49.70, 10000: 53.15, 100000: 48.62},
    },
    "2 ReadRecord by index (per read)": {
        "driver": {1000: 8.8, 10000: 4.6, 100000: 6.0},
        "plain SQLite by key": {1000: 8.8, 10000: 10.6, 100000: 10.0},
        "plain SQLite OFFSET": {1000: 17.9, 10000: 1889.5, 100000: 16485.8},
    },
    "3 CreateRecord / UpdateRecord (per write, ext4)": {
        "driver CreateRecord (mean)": {1000: 754.7, 10000: 685.5},
        "driver UpdateRecord (mean)": {1000: 362.1, 10000: 316.6},
        "plain SQLite create": {1000: 624.8, 10000: 503.7},
        "plain SQLite update": {1000: 266.7, 10000: 243.7},
        "peer add (mean)": {1000: 1361.76, 10000: 2114.85, 100000: 2281.91},
    },
    "5 EnumFolders (per list; size = lists)": {
        "driver": {10: 11.53, 100: 95.40, 1000: 590.34},
        "plain SQLite": {10: 3.10, 100: 1.18, 1000: 1.31},
    },
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "bench/cost_per_contact.png"
    fig, axes = plt.subplots(2, 2, figsize=(12, 9))
    for ax, (title, series) in zip(axes.flat, FIGURES.items()):
        for name, points in series.items():
            if not points:
                continue
            sizes = sorted(points)
            style = "--" if "driver" not in name else "-"
            ax.plot(sizes, [points[s] for s in sizes], style, marker="o", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(title)
        ax.set_xlabel("lists in the book" if title.startswith("5") else "contacts in the book")
        ax.set_ylabel("µs per list" if title.startswith("5") else "µs per contact")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("Cost per contact against book size (build machine, ext4; bench/README.md)")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print("wrote", out)


if __name__ == "__main__":
    main()
