#!/usr/bin/env python3
"""Whole qarnbook runs on a real-sized book, start to exit, as a user runs them.

Usage: python3 bench/qarnbook/import_export.py [BUILD_DIR] [N ...]   (default N: 10,000)

For each N: N contacts (12 fields each: names with accents, company, function, e-mail, two
phones, a home address, a birthday and two lines of notes) as a CSV file of our keywords and
as a vCard 3.0 file, then, three runs of each:
  import     into a new book (qarnbook acknowledges an import only once it is durable), beside
             plain SQLite storing the same contacts durably (WAL, synchronous=FULL, one
             transaction, the rows made beforehand): the disk's speed for that data;
  export     of the imported book to the same format;
and on the imported CSV book, five runs of each, the positions drawn anew for every run:
  show '#1', show '#N', show '#K' (K at random), each a process of its own; the ratio of
             '#N' and of '#K' to '#1' is taken within each run;
  update '#K' PHONE(STD)=... (a durable change) beside update '#1'.
The page cache is flushed (sync) before each timed import, so that no earlier run's writeback
lands in it. Everything happens in a temporary folder of its own under $TMPDIR. Lines
beginning "= " are read by bench/results.py (bench_support.h's format, microseconds).
"""
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
counts = [int(a) for a in sys.argv[2:]] or [10000]
qarnbook = os.path.abspath(os.path.join(build, "bin", "qarnbook"))
IMPORT_RUNS = 3
COMMAND_RUNS = 5

FIRST = ["Jean", "Zoë", "François", "Anna", "Jürgen", "Ana", "Søren", "Chloé", "Noah", "Inès"]
LAST = ["Martin", "Dubois", "Lefèvre", "Müller", "Muñoz", "Ødegaard", "Laurent", "Roux"]


def contacts(count):
    for i in range(count):
        yield {
            "SURNAME": FIRST[i % len(FIRST)],
            "NAME": f"{LAST[i % len(LAST)]} {i}",
            "COMPANY": f"Société {i % 97}",
            "FUNCTION": "Ingénieur",
            "E-MAIL(O)": f"contact{i}@example.org",
            "PHONE(STD)": f"+33 1 {i % 100:02d} {i % 89:02d} {i % 83:02d} {i % 79:02d}",
            "MOBIL(O)": f"+33 6 {i % 97:02d} {i % 91:02d} {i % 87:02d} {i % 73:02d}",
            "ADDRESS(H)": f"{i % 200} rue des Lilas",
            "CITY(H)": "Lyon",
            "ZIPCODE(H)": f"{69000 + i % 10}",
            "ANNIV1": f"{1950 + i % 50}{1 + i % 12:02d}{1 + i % 28:02d}",
            "NOTES": f"Contact numéro {i}\nDeuxième ligne des notes",
        }


def csv_text(count):
    keys = list(next(contacts(1)).keys())
    lines = [",".join(keys)]
    for c in contacts(count):
        lines.append(",".join('"' + c[k].replace('"', '""') + '"' for k in keys))
    return "\r\n".join(lines) + "\r\n"


def vcard_text(count):
    out = []
    for c in contacts(count):
        out += ["BEGIN:VCARD", "VERSION:3.0", f"N:{c['NAME']};{c['SURNAME']};;;",
                f"FN:{c['SURNAME']} {c['NAME']}", f"ORG:{c['COMPANY']}", f"TITLE:{c['FUNCTION']}",
                f"EMAIL;TYPE=INTERNET,WORK:{c['E-MAIL(O)']}", f"TEL;TYPE=WORK,VOICE:{c['PHONE(STD)']}",
                f"TEL;TYPE=CELL:{c['MOBIL(O)']}",
                f"ADR;TYPE=HOME:;;{c['ADDRESS(H)']};{c['CITY(H)']};;{c['ZIPCODE(H)']};",
                f"BDAY:{c['ANNIV1']}", "NOTE:" + c["NOTES"].replace("\n", "\\n"), "END:VCARD"]
    return "\r\n".join(out) + "\r\n"


def run(env, *args, output=False):
    """Seconds of one qarnbook run (and its standard output when asked)."""
    start = time.perf_counter()
    done = subprocess.run([qarnbook, *args], env=env, check=True, stdout=subprocess.PIPE,
                          text=True)
    took = time.perf_counter() - start
    return (took, done.stdout) if output else took


def plain_store(path, count):
    """Seconds plain SQLite takes to store the contacts durably in one transaction."""
    keys = list(next(contacts(1)).keys())
    rows = [tuple(c[k] for k in keys) for c in contacts(count)]
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    start = time.perf_counter()
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE contacts(id INTEGER PRIMARY KEY, "
               + ", ".join(f"c{i} TEXT" for i in range(len(keys))) + ")")
    db.execute("BEGIN IMMEDIATE")
    db.executemany("INSERT INTO contacts(" + ", ".join(f"c{i}" for i in range(len(keys)))
                   + ") VALUES(" + ", ".join("?" * len(keys)) + ")", rows)
    db.execute("COMMIT")
    db.close()
    return time.perf_counter() - start


def spread(values):
    us = [v * 1e6 for v in values]
    return f"{figure(statistics.median(us))} us ({figure(min(us))}-{figure(max(us))})"


def figure(x):
    return f"{x:.0f}" if abs(x) >= 100 else f"{x:.1f}" if abs(x) >= 10 else f"{x:.2f}" if abs(x) >= 1 else f"{x:.3g}"


def report(workload, n, ours, limit=None):
    """One "= " line: ours (and limit) are seconds per run, run i beside run i."""
    line = f"= {workload} | n {n} | ours {spread(ours)}"
    if limit:
        ratios = [a / b for a, b in zip(ours, limit)]
        line += (f" | limit {spread(limit)} | ratio {figure(statistics.median(ratios))} "
                 f"({figure(min(ratios))}-{figure(max(ratios))})")
    else:
        line += " | limit -"
    print(line + f" | runs {len(ours)}", flush=True)


def count_of(env, book):
    _, out = run(env, "--book", book, "count", "--format", "csv", output=True)
    return int(out.strip().splitlines()[-1].split(",")[-1])


def bench(tmp, env, count, rng):
    files = {"csv": os.path.join(tmp, f"in{count}.csv"), "vcf": os.path.join(tmp, f"in{count}.vcf")}
    with open(files["csv"], "w", encoding="utf-8") as f:
        f.write(csv_text(count))
    with open(files["vcf"], "w", encoding="utf-8") as f:
        f.write(vcard_text(count))
    print(f"# {count} contacts, {len(next(contacts(1)))} fields each", flush=True)
    shown = None
    for fmt, path in files.items():
        imports, plains, exports = [], [], []
        for attempt in range(IMPORT_RUNS):
            book = os.path.join(tmp, f"{fmt}{count}-{attempt}.wab")
            run(env, "create", book)
            os.sync()
            imports.append(run(env, "--book", book, "import", path))
            if count_of(env, book) != count:
                raise SystemExit(f"the import of {path} did not store {count} contacts")
            os.sync()
            plains.append(plain_store(os.path.join(tmp, "plain.sqlite"), count))
            exports.append(run(env, "--book", book, "export",
                               os.path.join(tmp, f"out{attempt}.{fmt}")))
            if fmt == "csv" and attempt == IMPORT_RUNS - 1:
                shown = book
            else:
                os.unlink(book)
        report(f"qarnbook import {fmt}", count, imports, plains)
        report(f"qarnbook export {fmt}", count, exports)
        print(f"#   {fmt}: import {count / statistics.median(imports):,.0f} contacts/s, "
              f"export {count / statistics.median(exports):,.0f}/s (medians)", flush=True)

    first, last, anywhere, update_first, update_anywhere = [], [], [], [], []
    for r in range(COMMAND_RUNS):
        k = rng.randint(1, count)
        first.append(run(env, "--book", shown, "show", "#1"))
        last.append(run(env, "--book", shown, "show", f"#{count}"))
        anywhere.append(run(env, "--book", shown, "show", f"#{k}"))
        phone = f"PHONE(STD)=+33 9 {r:02d} {k % 100:02d}"
        update_first.append(run(env, "--book", shown, "update", "#1", phone))
        update_anywhere.append(run(env, "--book", shown, "update", f"#{rng.randint(1, count)}", phone))
    report("qarnbook show #1", count, first)
    report("qarnbook show #last vs #1", count, last, first)
    report("qarnbook show #random vs #1", count, anywhere, first)
    report("qarnbook update #random vs #1", count, update_anywhere, update_first)


def main():
    seed = int(os.environ.get("QARN_BENCH_SEED", random.randrange(1 << 31)))
    rng = random.Random(seed)
    load = open("/proc/loadavg").read().strip()
    print(f"# qarnbook whole runs; seed {seed} (QARN_BENCH_SEED); load average {load}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, QARN_REGISTRY=os.path.join(tmp, "registry.reg"))
        env.pop("QARN_BOOK", None)
        subprocess.run([qarnbook, "setup"], env=env, check=True, stdout=subprocess.DEVNULL)
        for count in counts:
            bench(tmp, env, count, rng)
    print(f"# load average at the end: {open('/proc/loadavg').read().strip()}", flush=True)


if __name__ == "__main__":
    main()
