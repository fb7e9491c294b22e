#!/usr/bin/env python3
"""Times `qarnbook find` and `list --sort` as whole processes on a book of N contacts
(default 100,000).

Usage: python3 bench/qarnbook/find.py [BUILD_DIR] [N]

The book is made once by importing a CSV file, in a temporary folder of its own, with a
tenth of the contacts also in a folder. Each figure is the wall time of one qarnbook run,
start to exit, output to /dev/null: the median of five runs and their spread, after one run
that is not counted (the book's pages in the page cache, as for a user who just used it).
The target: every find within 1 s at 100,000 contacts.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
qarnbook = os.path.abspath(os.path.join(build, "bin", "qarnbook"))

FIRST = ["Jean", "Zoë", "François", "Anna", "Jürgen", "Ana", "Søren", "Chloé", "Noah", "Inès"]
LAST = ["Martin", "Dubois", "Lefèvre", "Müller", "Muñoz", "Ødegaard", "Laurent", "Roux"]
KEYS = ["SURNAME", "NAME", "COMPANY", "FUNCTION", "E-MAIL(O)", "PHONE(STD)", "MOBIL(O)",
        "ADDRESS(H)", "CITY(H)", "ZIPCODE(H)", "NOTES"]


def row(i):
    return [FIRST[i % len(FIRST)], f"{LAST[i % len(LAST)]} {i}", f"Société {i % 97}",
            "Ingénieur", f"contact{i}@example.org", f"+33 1 {i % 100:02d} {i % 89:02d} {i % 83:02d}",
            f"+33 6 {i % 97:02d} {i % 91:02d} {i % 87:02d}", f"{i % 200} rue des Lilas", "Lyon",
            f"{69000 + i % 10}", f"Contact numéro {i}\nDeuxième ligne des notes"]


def csv_text():
    lines = [",".join(KEYS)]
    for i in range(count):
        lines.append(",".join('"' + v.replace('"', '""') + '"' for v in row(i)))
    return "\r\n".join(lines) + "\r\n"


def timed(env, args):
    start = time.perf_counter()
    subprocess.run([qarnbook, *args], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as tmp:
        book = os.path.join(tmp, "book.wab")
        env = dict(os.environ, QARN_REGISTRY=os.path.join(tmp, "registry.reg"), QARN_BOOK=book)
        subprocess.run([qarnbook, "setup"], env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([qarnbook, "create", book], env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([qarnbook, "mkdir", "Club"], env=env, check=True, stdout=subprocess.DEVNULL)
        source = os.path.join(tmp, "in.csv")
        with open(source, "w", encoding="utf-8") as f:
            f.write(csv_text())
        start = time.perf_counter()
        subprocess.run([qarnbook, "import", source], env=env, check=True, stdout=subprocess.DEVNULL)
        made = time.perf_counter() - start
        with open(os.path.join(tmp, "club.csv"), "w", encoding="utf-8") as f:
            f.write(",".join(KEYS) + "\r\n")
            for i in range(0, count, 10):
                f.write(",".join('"' + v.replace('"', '""') + '"' for v in row(i)) + "\r\n")
        subprocess.run([qarnbook, "import", os.path.join(tmp, "club.csv"), "--into", "Club"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        print(f"{count} contacts of {len(KEYS)} fields (imported in {made:.1f} s), "
              f"{count // 10} more in the folder Club; median (min-max) of 5 runs, seconds")
        workloads = [
            ("find, one match (a name)", ["find", f"{LAST[3]} {count - 1}"]),
            ("find, accents aside (muller: an eighth)", ["find", "muller"]),
            ("find, no match", ["find", "nobody-holds-this"]),
            ("find, every record (lyon)", ["find", "lyon"]),
            ("find --field E-MAIL(O)", ["find", "contact7@", "--field", "E-MAIL(O)"]),
            ("find --in Club", ["find", "muller", "--in", "Club"]),
            ("find, JSON output", ["find", "muller", "--format", "json"]),
            ("list (for comparison)", ["list"]),
            ("list --sort NAME", ["list", "--sort", "NAME"]),
        ]
        print(f"{'workload':44} {'seconds':>20}  within 1 s")
        for name, args in workloads:
            timed(env, args)
            times = [timed(env, args) for _ in range(5)]
            median = statistics.median(times)
            verdict = ("yes" if median <= 1.0 else "NO") if args[0] == "find" else ""
            print(f"{name:44} {median:8.3f} ({min(times):.3f}-{max(times):.3f})  {verdict}")


if __name__ == "__main__":
    main()
