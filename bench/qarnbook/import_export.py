#!/usr/bin/env python3
"""Times qarnbook import and export of N contacts (default 10,000) in vCard and CSV.

Usage: python3 bench/qarnbook/import_export.py [BUILD_DIR] [N]

Everything happens in a temporary folder of its own (registry, books, files). Each figure is
the wall time of one qarnbook run, start to exit: the median of three runs and their spread
(an import into a new book each time; it returns only once everything it stored is on disk).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
qarnbook = os.path.abspath(os.path.join(build, "bin", "qarnbook"))

FIRST = ["Jean", "Zoë", "François", "Anna", "Jürgen", "Ana", "Søren", "Chloé", "Noah", "Inès"]
LAST = ["Martin", "Dubois", "Lefèvre", "Müller", "Muñoz", "Ødegaard", "Laurent", "Roux"]


def contacts():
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


def csv_text():
    keys = list(next(contacts()).keys())
    lines = [",".join(keys)]
    for c in contacts():
        lines.append(",".join('"' + c[k].replace('"', '""') + '"' for k in keys))
    return "\r\n".join(lines) + "\r\n"


def vcard_text():
    out = []
    for c in contacts():
        out += ["BEGIN:VCARD", "VERSION:3.0", f"N:{c['NAME']};{c['SURNAME']};;;",
                f"FN:{c['SURNAME']} {c['NAME']}", f"ORG:{c['COMPANY']}", f"TITLE:{c['FUNCTION']}",
                f"EMAIL;TYPE=INTERNET,WORK:{c['E-MAIL(O)']}", f"TEL;TYPE=WORK,VOICE:{c['PHONE(STD)']}",
                f"TEL;TYPE=CELL:{c['MOBIL(O)']}",
                f"ADR;TYPE=HOME:;;{c['ADDRESS(H)']};{c['CITY(H)']};;{c['ZIPCODE(H)']};",
                f"BDAY:{c['ANNIV1']}", "NOTE:" + c["NOTES"].replace("\n", "\\n"), "END:VCARD"]
    return "\r\n".join(out) + "\r\n"


def run(env, *args):
    start = time.perf_counter()
    subprocess.run([qarnbook, *args], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def spread(times):
    return f"{statistics.median(times):.2f} ({min(times):.2f}-{max(times):.2f})"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, QARN_REGISTRY=os.path.join(tmp, "registry.reg"))
        env.pop("QARN_BOOK", None)
        subprocess.run([qarnbook, "setup"], env=env, check=True, stdout=subprocess.DEVNULL)
        files = {"csv": os.path.join(tmp, "in.csv"), "vcf": os.path.join(tmp, "in.vcf")}
        with open(files["csv"], "w", encoding="utf-8") as f:
            f.write(csv_text())
        with open(files["vcf"], "w", encoding="utf-8") as f:
            f.write(vcard_text())
        print(f"{count} contacts, {len(next(contacts()))} fields each; median (min-max) of 3 runs")
        print(f"{'format':8} {'import s':>20} {'export s':>20} {'import/s':>9} {'export/s':>9}")
        for fmt, path in files.items():
            imports, exports = [], []
            for attempt in range(3):
                book = os.path.join(tmp, f"{fmt}{attempt}.wab")
                run(env, "create", book)
                imports.append(run(env, "--book", book, "import", path))
                exports.append(run(env, "--book", book, "export", os.path.join(tmp, f"out{attempt}.{fmt}")))
            i, e = statistics.median(imports), statistics.median(exports)
            print(f"{fmt:8} {spread(imports):>20} {spread(exports):>20} {count / i:9.0f} "
                  f"{count / e:9.0f}")


if __name__ == "__main__":
    main()
