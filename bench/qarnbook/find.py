#!/usr/bin/env python3
"""Times `qarnbook find` and `list --sort` as whole processes on a book of N contacts
(default 100,000) and its lists.

Usage: python3 bench/qarnbook/find.py [BUILD_DIR] [N]

The book is made once, by importing CSV files, in a temporary folder of its own under
$TMPDIR: N contacts of 11 fields (names with accents, company, function, e-mail, two phones,
a home address, two lines of notes), each a member of one of N / 100 lists ("Team K", through
the file's Folders column), and N / 10 more contacts in the list "Club". Every figure is the
wall time of one qarnbook run, start to exit, output to /dev/null:
  cold  the first run on a book just written: before each, the book made is copied anew
        (its pages in the page cache, as for a user who just imported it, but a file no
        process has opened yet);
  warm  later runs on the same copy.
Each workload takes RUNS cold and RUNS warm runs (the warm ones after one that is not
counted), median and spread reported apart. Lines beginning "= " are read by
bench/results.py (bench_support.h's format, microseconds; there is no limit beside them).
The target: every find within 1 s at 100,000 contacts, cold and warm.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
qarnbook = os.path.abspath(os.path.join(build, "bin", "qarnbook"))
RUNS = 5
TEAMS = max(1, count // 100)

FIRST = ["Jean", "Zoë", "François", "Anna", "Jürgen", "Ana", "Søren", "Chloé", "Noah", "Inès"]
LAST = ["Martin", "Dubois", "Lefèvre", "Müller", "Muñoz", "Ødegaard", "Laurent", "Roux"]
KEYS = ["SURNAME", "NAME", "COMPANY", "FUNCTION", "E-MAIL(O)", "PHONE(STD)", "MOBIL(O)",
        "ADDRESS(H)", "CITY(H)", "ZIPCODE(H)", "NOTES"]


def row(i):
    return [FIRST[i % len(FIRST)], f"{LAST[i % len(LAST)]} {i}", f"Société {i % 97}",
            "Ingénieur", f"contact{i}@example.org", f"+33 1 {i % 100:02d} {i % 89:02d} {i % 83:02d}",
            f"+33 6 {i % 97:02d} {i % 91:02d} {i % 87:02d}", f"{i % 200} rue des Lilas", "Lyon",
            f"{69000 + i % 10}", f"Contact numéro {i}\nDeuxième ligne des notes"]


def csv_line(values):
    return ",".join('"' + v.replace('"', '""') + '"' for v in values)


def write_csv(path, numbers, folders):
    with open(path, "w", encoding="utf-8") as f:
        f.write(",".join(KEYS + (["Folders"] if folders else [])) + "\r\n")
        for i in numbers:
            f.write(csv_line(row(i) + ([f"Team {i % TEAMS}"] if folders else [])) + "\r\n")


def timed(env, args):
    start = time.perf_counter()
    subprocess.run([qarnbook, *args], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def spread(seconds):
    us = [s * 1e6 for s in seconds]
    return f"{statistics.median(us):.0f} us ({min(us):.0f}-{max(us):.0f})"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        made = os.path.join(tmp, "made.wab")
        book = os.path.join(tmp, "book.wab")
        env = dict(os.environ, QARN_REGISTRY=os.path.join(tmp, "registry.reg"), QARN_BOOK=made)
        quiet = dict(env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([qarnbook, "setup"], **quiet)
        subprocess.run([qarnbook, "create", made], **quiet)
        subprocess.run([qarnbook, "mkdir", "Club"], **quiet)
        write_csv(os.path.join(tmp, "in.csv"), range(count), folders=True)
        write_csv(os.path.join(tmp, "club.csv"), range(0, count, 10), folders=False)
        start = time.perf_counter()
        subprocess.run([qarnbook, "import", os.path.join(tmp, "in.csv")], **quiet)
        imported = time.perf_counter() - start
        subprocess.run([qarnbook, "import", os.path.join(tmp, "club.csv"), "--into", "Club"],
                       **quiet)
        print(f"# {count} contacts of {len(KEYS)} fields in {TEAMS} lists (imported in "
              f"{imported:.1f} s), {count // 10} more in the list Club; {RUNS} cold and "
              f"{RUNS} warm runs of each")
        env["QARN_BOOK"] = book
        last = count - 1
        workloads = [
            ("find, one match (a name)", ["find", f"{LAST[last % len(LAST)]} {last}"]),
            ("find, accents aside (muller: an eighth)", ["find", "muller"]),
            ("find, no match", ["find", "nobody-holds-this"]),
            ("find, every record (lyon)", ["find", "lyon"]),
            ("find --field E-MAIL(O)", ["find", "contact7@", "--field", "E-MAIL(O)"]),
            ("find --in Club", ["find", "muller", "--in", "Club"]),
            ("find, JSON output", ["find", "muller", "--format", "json"]),
            ("list (for comparison)", ["list"]),
            ("list --sort NAME", ["list", "--sort", "NAME"]),
        ]
        print(f"# {'workload':44} {'cold, seconds':>22} {'warm, seconds':>22}  within 1 s")
        for name, args in workloads:
            cold = []
            for _ in range(RUNS):
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(book + suffix):
                        os.remove(book + suffix)
                shutil.copyfile(made, book)
                if os.path.exists(made + "-wal"):
                    shutil.copyfile(made + "-wal", book + "-wal")
                cold.append(timed(env, args))
            timed(env, args)
            warm = [timed(env, args) for _ in range(RUNS)]
            for kind, times in (("cold", cold), ("warm", warm)):
                print(f"= qarnbook {name}/{kind} | n {count} | ours {spread(times)} | limit - "
                      f"| runs {len(times)}")
            verdict = ""
            if args[0] == "find":
                met = max(statistics.median(cold), statistics.median(warm)) <= 1.0
                verdict = "yes" if met else "NO"
            figures = [f"{statistics.median(t):8.3f} ({min(t):.3f}-{max(t):.3f})" for t in (cold, warm)]
            print(f"# {name:44} {figures[0]:>22} {figures[1]:>22}  {verdict}")


if __name__ == "__main__":
    main()
