#!/usr/bin/env python3
"""Peak resident memory of qarnbook's import, list and export, against the number of contacts
and the size of the file: each figure is the peak resident set of one run of the built program,
start to exit (ru_maxrss from wait4, through bin/peak_rss).

Usage: python3 bench/qarnbook/memory.py [BUILD_DIR] [--quick] [--large]

  default  books and files of 10,000 and 100,000 contacts: import into an empty book, import
           again (every contact already there), list (table, json, csv), export (vcf, csv);
           and a file of 1,200,000 cards (about 230 MB) that the book refuses card by card
           (a character it cannot hold), which streams the whole file through the import
  --quick  1,000 and 10,000 contacts, and 120,000 refused cards
  --large  adds a book of 1,200,000 contacts: imported once (one run), then imported again
           and listed and exported, three runs each

Cold runs come after the input and the book files were dropped from the page cache
(posix_fadvise DONTNEED, nothing else of the machine's); warm runs follow at once. Each
figure is the median of three runs, with the smallest and largest. Everything happens in a
temporary folder of its own, on /dev/shm where there is one (QARN_BENCH_DIR chooses another):
memory does not depend on the disk, and the books of a million contacts build in minutes.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

args = [a for a in sys.argv[1:] if not a.startswith("--")]
flags = {a for a in sys.argv[1:] if a.startswith("--")}
build = args[0] if args else "build/release"
qarnbook = os.path.abspath(os.path.join(build, "bin", "qarnbook"))
peak_rss = os.path.abspath(os.path.join(build, "bin", "peak_rss"))
quick = "--quick" in flags
large = "--large" in flags
sizes = [1000, 10000] if quick else [10000, 100000]
refused_cards = 120000 if quick else 1200000
large_size = 1200000
RUNS = 3

FIRST = ["Jean", "Zoë", "François", "Anna", "Jürgen", "Ana", "Søren", "Chloé", "Noah", "Inès"]
LAST = ["Martin", "Dubois", "Lefèvre", "Müller", "Muñoz", "Ødegaard", "Laurent", "Roux"]


def write_cards(path, count, refused=False):
    """count vCards of 12 values each; refused: each NAME holds a character outside
    Windows-1252, so the book refuses every card before anything is written."""
    mark = "Ł" if refused else ""
    with open(path, "w", encoding="utf-8", newline="") as f:
        chunk = []
        for i in range(count):
            first, last = FIRST[i % len(FIRST)], LAST[i % len(LAST)]
            chunk.append(
                "BEGIN:VCARD\r\nVERSION:3.0\r\n"
                f"N:{mark}{last} {i};{first};;;\r\nFN:{first} {last} {i}\r\n"
                f"ORG:Société {i % 97}\r\nTITLE:Ingénieur\r\n"
                f"EMAIL;TYPE=INTERNET,WORK:contact{i}@example.org\r\n"
                f"TEL;TYPE=WORK,VOICE:+33 1 {i % 100:02d} {i % 89:02d} {i % 83:02d} {i % 79:02d}\r\n"
                f"TEL;TYPE=CELL:+33 6 {i % 97:02d} {i % 91:02d} {i % 87:02d} {i % 73:02d}\r\n"
                f"ADR;TYPE=HOME:;;{i % 200} rue des Lilas;Lyon;;{69000 + i % 10};\r\n"
                f"BDAY:{1950 + i % 50}{1 + i % 12:02d}{1 + i % 28:02d}\r\n"
                f"NOTE:Contact numéro {i}\\nDeuxième ligne des notes\r\nEND:VCARD\r\n")
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def drop_cache(paths):
    for path in paths:
        if not os.path.exists(path):
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def run(env, argv, ok=(0,)):
    """(peak resident MiB, seconds) of one run."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        done = subprocess.run([peak_rss, qarnbook, *argv], env=env, stdout=sink,
                              stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    err = done.stderr.decode(errors="replace")
    if done.returncode not in ok:
        sys.exit(f"qarnbook {' '.join(argv)} exited {done.returncode}: {err[-2000:]}")
    peak = [line for line in err.splitlines() if line.startswith("peak_rss_kib ")]
    return int(peak[-1].split()[1]) / 1024.0, seconds


def figure(samples):
    rss = [s[0] for s in samples]
    return f"{statistics.median(rss):7.1f} ({min(rss):6.1f}-{max(rss):6.1f})"


def measure(label, n, file_mb, env, argv, cached, prepare=None, ok=(0,), runs=RUNS):
    """Cold and warm runs of one workload; `prepare` runs before each (a fresh book)."""
    results = {}
    for mode in ("cold", "warm"):
        samples = []
        for _ in range(runs):
            if prepare:
                prepare()
            if mode == "cold":
                drop_cache(cached)
            samples.append(run(env, argv, ok))
        results[mode] = samples
    seconds = statistics.median(s[1] for s in results["warm"])
    print(f"{label:22} {n:>9,} {file_mb:8.1f} {figure(results['cold'])} {figure(results['warm'])}"
          f" {seconds:8.2f}", flush=True)


def main():
    base = os.environ.get("QARN_BENCH_DIR") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        env = dict(os.environ, QARN_REGISTRY=os.path.join(tmp, "registry.reg"))
        env.pop("QARN_BOOK", None)
        subprocess.run([qarnbook, "setup"], env=env, check=True, stdout=subprocess.DEVNULL)
        print(f"peak resident set in MiB: median of {RUNS} runs (smallest-largest); folder {tmp}")
        print(f"{'workload':22} {'contacts':>9} {'file MB':>8} {'cold':>22} {'warm':>22} {'warm s':>8}")

        def book_files(book):
            return [book, book + "-wal", book + "-shm"]

        def workloads(n, book, cards, imports):
            mb = os.path.getsize(cards) / 1e6
            def fresh():
                for path in book_files(book):
                    if os.path.exists(path):
                        os.remove(path)
                subprocess.run([qarnbook, "create", book], env=env, check=True,
                               stdout=subprocess.DEVNULL)
            if imports:
                measure("import", n, mb, env, ["--book", book, "import", cards],
                        [cards, *book_files(book)], prepare=fresh)
            else:
                fresh()
                drop_cache([cards])
                rss, seconds = run(env, ["--book", book, "import", cards])
                print(f"{'import (one cold run)':22} {n:>9,} {mb:8.1f} {rss:7.1f}"
                      f"{'':38} {seconds:8.2f}", flush=True)
            cached = [cards, *book_files(book)]
            measure("import again", n, mb, env, ["--book", book, "import", cards], cached)
            for fmt in ("table", "json", "csv"):
                measure(f"list --format {fmt}", n, 0, env, ["--book", book, "list", "--format", fmt],
                        book_files(book))
            for ext in ("vcf", "csv"):
                out = os.path.join(tmp, f"export.{ext}")
                measure(f"export .{ext}", n, 0, env, ["--book", book, "export", out],
                        book_files(book))

        for n in sizes:
            cards = os.path.join(tmp, f"cards{n}.vcf")
            write_cards(cards, n)
            workloads(n, os.path.join(tmp, f"book{n}.wab"), cards, imports=True)
            os.remove(cards)

        refused = os.path.join(tmp, "refused.vcf")
        write_cards(refused, refused_cards, refused=True)
        book = os.path.join(tmp, "refused.wab")
        subprocess.run([qarnbook, "create", book], env=env, check=True, stdout=subprocess.DEVNULL)
        measure("import, all refused", refused_cards, os.path.getsize(refused) / 1e6, env,
                ["--book", book, "import", refused], [refused, *book_files(book)], ok=(1,))
        os.remove(refused)

        if large:
            cards = os.path.join(tmp, f"cards{large_size}.vcf")
            write_cards(cards, large_size)
            workloads(large_size, os.path.join(tmp, "large.wab"), cards, imports=False)


if __name__ == "__main__":
    main()
