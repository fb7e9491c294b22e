#!/usr/bin/env python3
"""Checks the include rules between the components (docs/DESIGN.md, "Dependency rules").

Usage: check_includes.py [ROOT]   (default: the repository this script is in)

Every quoted include of every .cc and .h under src/, platform/ and tools/ is resolved (beside
the including file first, then from ROOT) and must lie in a folder its component may use.
The driver and src/host include no system header but the C++ library's. Prints each
violation with its file and line; exit status 0 when there is none, 1 otherwise.
"""
import os
import re
import sys

DRIVER = ("src/driver/", "src/mapping/", "src/folders/", "src/records/")

# (component folder, what its quoted includes may reach). The first matching folder applies.
RULES = [
    # The declarations of what the driver calls depend on nothing of ours.
    ("src/host/", ("src/host/",)),
    # The class of the platform compiler's layout has no C++ library: it forwards to the
    # driver through the C interface and knows nothing else of it.
    ("src/msvc/", ("src/msvc/", "src/host/", "src/c_interface/qarnoe_core.h")),
    # The C interface is the driver's, over its class.
    ("src/c_interface/", ("src/c_interface/", "src/host/") + DRIVER),
    # The driver reaches the address book only through src/host and the library it loads.
    ("src/", ("src/host/",) + DRIVER),
    # The address book knows no driver, no engine and no host application.
    ("platform/wab/", ("platform/wab/", "platform/common/", "src/host/")),
    ("platform/common/", ("platform/common/", "platform/wab/windows_posix.h", "src/host/")),
    ("platform/win32/", ("platform/win32/", "platform/common/", "src/host/")),
    ("platform/engine/", ("platform/engine/", "src/host/")),
    ("platform/res/", ("platform/res/", "src/host/")),
    # The host application uses books only through the driver: of the driver it knows the
    # exported version record, of the address-book library only the extensions it looks up
    # by name (check.h, flush.h), and nothing of MAPI.
    ("tools/qarnbook/", ("tools/qarnbook/", "src/host/win32.h", "src/host/engine.h",
                         "src/host/afx.h", "src/driver/version_info.h", "platform/engine/host.h",
                         "platform/win32/registry_text.h", "platform/win32/settings_file.h",
                         "platform/wab/check.h", "platform/wab/flush.h")),
]

# System headers the driver may include: the C++ library's, none of the operating system's.
CXX_HEADER = re.compile(r"^c?[a-z_]+$")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def component(path):
    for folder, allowed in RULES:
        if path.startswith(folder):
            return folder, allowed
    return None, None


def resolve(root, path, name):
    beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
    if os.path.exists(os.path.join(root, beside)):
        return beside.replace(os.sep, "/")
    return os.path.normpath(name).replace(os.sep, "/")


def check_file(root, path):
    folder, allowed = component(path)
    if folder is None:
        return []
    problems = []
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            where = f"{path}:{number}"
            if kind == "<":
                if path.startswith("src/") and not CXX_HEADER.match(name):
                    problems.append(f"{where}: <{name}>: the driver and src/host include only "
                                    "C++ library headers")
                continue
            target = resolve(root, path, name)
            if not any(target == a or (a.endswith("/") and target.startswith(a))
                       for a in allowed):
                problems.append(f"{where}: \"{name}\" ({target}) is outside what {folder} may "
                                "include")
    return problems


def main():
    if len(sys.argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = sys.argv[1] if len(sys.argv) == 2 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    problems = []
    files = 0
    for top in ("src", "platform", "tools"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for n in sorted(names):
                if n.endswith((".cc", ".h")):
                    rel = os.path.relpath(os.path.join(dirpath, n), root).replace(os.sep, "/")
                    files += 1
                    problems += check_file(root, rel)
    for p in problems:
        print(p)
    if problems:
        print(f"check_includes: {len(problems)} include(s) break the rules (docs/DESIGN.md)")
        return 1
    print(f"check_includes: {files} files, every include within the rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
