#!/usr/bin/env python3
"""Checks a shared library's dynamic symbols against the list of what it may export.

Usage: check_exports.py LIBRARY LIST

LIST holds one demangled name a line (# starts a comment). A name is required: the library
must define it. A name ending in '*' covers every symbol that starts with what precedes it
and must cover at least one. Every symbol the library defines must be in the list.
"""
import subprocess
import sys


def defined_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols.add(parts[2].strip())
    return symbols


def read_list(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    library, list_path = sys.argv[1], sys.argv[2]
    symbols = defined_symbols(library)
    names = read_list(list_path)
    exact = {n for n in names if not n.endswith("*")}
    prefixes = [n[:-1] for n in names if n.endswith("*")]

    missing = sorted(exact - symbols)
    unused = sorted(p + "*" for p in prefixes if not any(s.startswith(p) for s in symbols))
    extra = sorted(s for s in symbols
                   if s not in exact and not any(s.startswith(p) for p in prefixes))
    for s in missing:
        print(f"{library}: does not export {s}")
    for s in unused:
        print(f"{library}: exports nothing under {s}")
    for s in extra:
        print(f"{library}: exports {s}, which is not in {list_path}")
    if missing or unused or extra:
        return 1
    print(f"{library}: {len(symbols)} symbols, each in {list_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
