#!/usr/bin/env python3
"""The include-rule check on a copy of the sources: clean, it passes; with one include that
breaks a rule planted in one file, it fails naming that file and line.

Usage: planted_test.py SOURCE_ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile

# (what the plant breaks, file, the line planted at its top)
CASES = [
    ("the driver reaches into the address book", "src/records/read.cc",
     '#include "platform/wab/book.h"'),
    ("the driver includes an operating-system header", "src/driver/book.cc",
     "#include <unistd.h>"),
    ("src/host depends on the driver", "src/host/mapi.h", '#include "../driver/holders.h"'),
    ("the layer of the platform compiler's layout reaches the driver's C++",
     "src/msvc/layout_pb_file.cc",
     '#include "../driver/outlk_expr_pb_file.h"'),
    ("the store knows the driver", "platform/wab/book.cc",
     '#include "src/driver/outlk_expr_pb_file.h"'),
    ("the host application reaches MAPI", "tools/qarnbook/commands.cc",
     '#include "src/host/mapi.h"'),
    ("the host application reaches the store's internals", "tools/qarnbook/listing.cc",
     '#include "platform/wab/book.h"'),
]


def copy_sources(source, target):
    for top in ("src", "platform", "tools"):
        shutil.copytree(os.path.join(source, top), os.path.join(target, top),
                        ignore=lambda d, names: [n for n in names
                                                 if os.path.isfile(os.path.join(d, n))
                                                 and not n.endswith((".cc", ".h"))])


def run_check(script, root):
    return subprocess.run([sys.executable, script, root], capture_output=True, text=True)


def main():
    source = sys.argv[1]
    script = os.path.join(source, "scripts", "check_includes.py")
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        clean = os.path.join(tmp, "clean")
        copy_sources(source, clean)
        r = run_check(script, clean)
        if r.returncode != 0:
            print(f"the unchanged copy fails the check:\n{r.stdout}")
            failures += 1
        for what, path, line in CASES:
            root = os.path.join(tmp, f"plant{CASES.index((what, path, line))}")
            shutil.copytree(clean, root)
            full = os.path.join(root, path)
            with open(full, encoding="utf-8") as f:
                text = f.read()
            with open(full, "w", encoding="utf-8") as f:
                f.write(line + "\n" + text)
            r = run_check(script, root)
            if r.returncode != 1 or f"{path}:1:" not in r.stdout:
                print(f"{what} ({path}): exit {r.returncode}, not caught:\n{r.stdout}")
                failures += 1
    if failures:
        return 1
    print(f"the check passes the sources and catches each of {len(CASES)} planted includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
