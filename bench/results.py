#!/usr/bin/env python3
"""The figures of one or two runs of scripts/bench.sh, as Markdown: every target with this
run's figure (median and spread over the workload's runs) and verdict, then every workload
with its median, spread and ratio to its limit (plain SQLite, or the peer for "peer:" rows).

usage: results.py RUN_DIR                    one run (scripts/bench.sh keeps it as summary.md)
       results.py RUN1_DIR RUN2_DIR [--readme bench/README.md]
                                             two runs side by side; --readme puts the runs'
                                             conditions, the targets and the workload tables
                                             into the README, each between its
                                             "<!-- results.py: runs -->" (or "targets",
                                             "workloads", "loose") and
                                             "<!-- results.py: end -->"
       results.py RUN1_DIR RUN2_DIR --readme bench/README.md --markers NAME
                                             the same between "<!-- results.py: NAME runs -->"
                                             (targets, workloads) and the end marker: two runs
                                             of a few programs (QARN_BENCH_ONLY), such as one
                                             before and one after a change

Every benchmark program prints its workloads as bench_support.h's report lines:
  = WORKLOAD | n N | ours M us (LOW-HIGH) | limit M us (LOW-HIGH) | ratio M (LOW-HIGH) | runs K
(or "limit -", or "over B s | runs 0" for a workload stopped at its budget), each in the
results folder under its program's name (folders.txt, records.txt, writing.txt...).
"""
import os
import re
import sys

NUMBER = r"-?[0-9.]+(?:e[-+]?[0-9]+)?"
SPREAD = rf"({NUMBER})(?: us)? \(({NUMBER})-({NUMBER})\)"


def read(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f]


class Run:
    """One results folder: report lines by program, workload and n, and the loose lines."""

    def __init__(self, folder):
        self.folder = folder
        self.w = {}  # program -> workload -> n -> {"ours": (m, lo, hi), ...}
        self.order = {}  # program -> [workloads in order]
        self.headers = {}  # program -> its "== " line (when it ran, the load)
        self.took = {}  # program -> seconds it ran (scripts/bench.sh's "-- NAME took N s")
        self.trees = {}  # lists -> (contacts, memberships), of the folder books
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".txt"):
                continue
            program = name[:-4]
            for line in read(folder, name):
                if line.startswith("== "):
                    self.headers[program] = line[3:]
                m = re.match(r"-- \S+ took (\d+) s", line)
                if m:
                    self.took[program] = int(m.group(1))
                m = re.match(r"# tree lists=(\d+) contacts=(\d+) memberships=(\d+)", line)
                if m:
                    self.trees[int(m.group(1))] = (int(m.group(2)), int(m.group(3)))
                if line.startswith("= "):
                    self._report_line(program, line[2:])
        self.machine = read(folder, "machine.txt")
        self.notify_text = read(folder, "notify.txt")
        self.notify = [l for l in self.notify_text if "median" in l]
        self.rss = [l.lstrip("# ") for l in read(folder, "enumeration.txt") if "peak resident" in l]
        # ratios.py's own "target" verdicts are left out: the targets table gives them.
        self.library_notes = [l.lstrip("# ") for l in read(folder, "library-ratios.txt")
                              if l.startswith("# ") and not l.lstrip("# ").startswith("target")]
        self.memory = [l for l in read(folder, "qarnbook-memory.txt") if not l.startswith("== ")]

    def _report_line(self, program, text):
        parts = [p.strip() for p in text.split(" | ")]
        workload = parts[0]
        values = {}
        for p in parts[1:]:
            key, _, rest = p.partition(" ")
            if key == "n":
                n = int(rest)
            elif key in ("ours", "limit", "ratio"):
                m = re.match(SPREAD, rest)
                if m:
                    values[key] = tuple(float(x) for x in m.groups())
            elif key == "runs":
                values["runs"] = int(rest)
            elif key == "over":
                values["over"] = float(rest.split()[0])
            elif key == "flushes":
                values["flushes"] = tuple(float(x) for x in rest.split())
        self.w.setdefault(program, {}).setdefault(workload, {})[n] = values
        self.order.setdefault(program, [])
        if workload not in self.order[program]:
            self.order[program].append(workload)

    def get(self, program, workload, n=None):
        sizes = self.w.get(program, {}).get(workload, {})
        if n is None:
            return sizes
        return sizes.get(n)

    def sizes(self, program, workload):
        return sorted(self.get(program, workload))


# ---- Formatting ----


def num(x):
    a = abs(x)
    return f"{x:,.0f}" if a >= 100 else f"{x:.1f}" if a >= 10 else f"{x:.2f}" if a >= 1 else f"{x:.3g}"


def duration(us):
    """A time in microseconds in the unit that suits it."""
    if us >= 1e6:
        return f"{us / 1e6:.2f} s" if us < 1e8 else f"{us / 1e6:.0f} s"
    if us >= 1e3:
        return f"{num(us / 1e3)} ms"
    return f"{num(us)} µs"


def timed(spread):
    m, lo, hi = spread
    scale = 1e6 if m >= 1e6 else 1e3 if m >= 1e3 else 1
    unit = {1e6: "s", 1e3: "ms", 1: "µs"}[scale]
    return f"{num(m / scale)} {unit} ({num(lo / scale)}–{num(hi / scale)})"


def ratio_text(spread):
    m, lo, hi = spread
    return f"{num(m)} ({num(lo)}–{num(hi)})"


def n_text(n):
    return f"{n:,}"


# ---- Targets ----
# Each target gives, for one run, a list of (label, figure, verdict) where verdict is True (met),
# False (missed) or None (a figure with no bound, or not measured in this run).


def folder_targets(run):
    rows = []
    bounds = {100: 2e3, 1000: 20e3, 10000: 300e3}
    for lists, bound in bounds.items():
        for mode in ("cold", "warm"):
            v = run.get("folders", f"EnumFolders/{mode}", lists)
            contacts = n_text(run.trees[lists][0]) if lists in run.trees else "10,000"
            label = f"EnumFolders, {n_text(lists)} lists and {contacts} contacts, {mode} ≤ {duration(bound)}"
            if v is None:
                rows.append((label, "not measured", None))
            elif "over" in v:
                rows.append((label, f"over {v['over']:.0f} s (stopped)", False))
            else:
                rows.append((label, f"{timed(v['ours'])}; map {timed(v['limit'])}",
                             v["ours"][0] <= bound))
    per_unit = {}
    for lists, v in run.get("folders", "EnumFolders/warm").items():
        if "ours" in v and lists in run.trees:
            per_unit[lists] = v["ours"][0] / (lists + run.trees[lists][1])
    if len(per_unit) >= 2:
        lo, hi = min(per_unit), max(per_unit)
        growth = per_unit[hi] / per_unit[lo]
        text = ", ".join(f"{num(per_unit[k])} µs at {n_text(k)}" for k in sorted(per_unit))
        rows.append(("EnumFolders linear in lists + memberships (warm, per list and membership; "
                     "the largest book within 2× of the smallest)",
                     f"{text}: {num(growth)}×", growth <= 2))
    for lists in sorted(set(bounds) | set(run.w.get("folders", {}).get("EnumFolders/warm", {}))):
        for level in (2, 4):
            for mode in ("cold", "warm"):
                v = run.get("folders", f"GetFolderID/level{level}/{mode}", lists)
                if v is None:
                    continue
                label = f"GetFolderID at level {level}, {n_text(lists)} lists, {mode} ≤ 10× the map's lookup"
                if "over" in v:
                    rows.append((label, f"over {v['over']:.0f} s (stopped)", False))
                else:
                    rows.append((label, f"{ratio_text(v['ratio'])}× ({timed(v['ours'])})",
                                 v["ratio"][0] <= 10))
    return rows


def records_targets(run):
    rows = []
    cold = run.get("records", "ReadRecord/index/cold")
    label = "First read by position after an open ≤ 2 ms at 100,000 contacts"
    if 100000 in cold:
        rows.append((label, timed(cold[100000]["ours"]), cold[100000]["ours"][0] <= 2e3))
    elif cold:
        n = max(cold)
        rows.append((label, f"not measured at 100,000 (QARN_BENCH_LARGE=1); {timed(cold[n]['ours'])} "
                            f"at {n_text(n)}", None))
    warm = run.get("records", "ReadRecord/index/warm")
    label = ("Reads at random positions drawn anew for every run within 1.5× of one another "
             "from 1,000 to 100,000 (slowest / fastest median)")
    sizes = [n for n in sorted(warm) if 1000 <= n <= 100000 and "ours" in warm[n]]
    if len(sizes) > 1:
        medians = {n: warm[n]["ours"][0] for n in sizes}
        slow, fast = max(medians, key=medians.get), min(medians, key=medians.get)
        r = medians[slow] / medians[fast]
        text = (", ".join(f"{timed(warm[n]['ours'])} at {n_text(n)}" for n in sizes) +
                f": {num(r)}×")
        if 100000 in sizes:
            rows.append((label, text, r <= 1.5))
        else:
            rows.append((label, "not measured at 100,000 (QARN_BENCH_LARGE=1); " + text, None))
    for n, v in sorted(run.get("records", "EnumRecords/root/warm").items()):
        c = run.get("records", "EnumRecords/root/cold", n)
        first = f"; first after an open {ratio_text(c['ratio'])}×" if c and "ratio" in c else ""
        rows.append((f"Enumeration ≤ 3× the limit at {n_text(n)} (warm)",
                     f"{ratio_text(v['ratio'])}×{first}", v["ratio"][0] <= 3))
    offset = run.get("records", "ReadRecord/index/warm vs OFFSET")
    if offset:
        n = max(offset)
        r = offset[n]["ratio"]
        rows.append((f"Positional read ≥ 20× faster than LIMIT 1 OFFSET k at {n_text(n)}",
                     f"{num(1 / r[0])}× ({num(1 / r[2])}–{num(1 / r[1])})", 1 / r[0] >= 20))
    for mode in ("cold", "warm"):
        for n, v in sorted(run.get("records", f"GetFolderRecordCount/{mode}").items()):
            rows.append((f"GetFolderRecordCount of the root beside count(*) from an index, "
                         f"{n_text(n)}, {mode}", f"{ratio_text(v['ratio'])}× ({timed(v['ours'])})",
                         None))
    return rows


def writing_targets(run):
    rows = []
    writes = run.w.get("writing", {})
    for workload in run.order.get("writing", []):
        name, _, size = workload.partition("@")
        if size.endswith("/mean"):
            continue
        for n, v in sorted(writes[workload].items()):
            if "ratio" not in v:
                continue
            flushes = v.get("flushes")
            flush_text = f"; flushes {flushes[0]:.2f} / {flushes[1]:.2f}" if flushes else ""
            figure = f"{ratio_text(v['ratio'])}× ({timed(v['ours'])}{flush_text})"
            if name == "CreateRecord/root":
                one = flushes is not None and flushes[0] <= 1.05
                rows.append((f"CreateRecord into the root in one durable commit, book of {n_text(n)}",
                             f"{flushes[0]:.2f} flushes a contact" if flushes else "not counted",
                             one if flushes else None))
                rows.append((f"CreateRecord into the root ≤ 1.3× the limit, book of {n_text(n)}",
                             figure, v["ratio"][0] <= 1.3))
            elif name == "CreateRecord/list":
                rows.append((f"CreateRecord into a list in two durable commits (the contact, then "
                             f"the membership), book of {n_text(n)}",
                             f"{flushes[0]:.2f} flushes a contact" if flushes else "not counted",
                             flushes[0] <= 2.05 if flushes else None))
                rows.append((f"CreateRecord into a list ≤ 1.3× the limit, book of {n_text(n)}",
                             figure, v["ratio"][0] <= 1.3))
            else:
                rows.append((f"{name} ≤ 1.2× the limit, book of {n_text(n)}", figure,
                             v["ratio"][0] <= 1.2))
    return rows


def qarnbook_targets(run):
    rows = []
    for fmt in ("csv", "vcf"):
        imports = run.get("qarnbook", f"qarnbook import {fmt}")
        label = f"qarnbook import of 100,000 contacts ({fmt}), durable, ≤ 10 s"
        if 100000 in imports:
            v = imports[100000]
            rows.append((label, f"{timed(v['ours'])}; plain SQLite {timed(v['limit'])}",
                         v["ours"][0] <= 10e6))
        for n, v in sorted(imports.items()):
            if n != 100000:
                rows.append((f"qarnbook import of {n_text(n)} contacts ({fmt})",
                             f"{timed(v['ours'])}; plain SQLite {timed(v['limit'])}", None))
    for workload, what in (("qarnbook show #last vs #1", "show '#N'"),
                           ("qarnbook show #random vs #1", "show '#K' (K at random)"),
                           ("qarnbook update #random vs #1", "update '#K'")):
        for n, v in sorted(run.get("qarnbook", workload).items()):
            rows.append((f"qarnbook {what} ≤ 1.5× '#1', {n_text(n)} contacts",
                         f"{ratio_text(v['ratio'])}× ({timed(v['ours'])})", v["ratio"][0] <= 1.5))
    last = run.get("qarnbook", "qarnbook show #last vs #1", 100000)
    if last:
        rows.append(("qarnbook show '#100000' under 50 ms as a whole process", timed(last["ours"]),
                     last["ours"][0] < 50e3))
    return rows


def find_targets(run):
    # find.py's workloads: "qarnbook find .../cold" and ".../warm", each a whole process.
    rows = []
    for workload in run.order.get("qarnbook-find", []):
        if not workload.startswith("qarnbook find"):
            continue
        for n, v in sorted(run.get("qarnbook-find", workload).items()):
            what, _, kind = workload.rpartition("/")
            label = f"{what[len('qarnbook '):]}, {n_text(n)} contacts, {kind}, within 1 s"
            if "over" in v or "ours" not in v:
                rows.append((label, "not measured", False))
            else:
                rows.append((label, timed(v["ours"]), v["ours"][0] <= 1e6))
    return rows


def notify_targets(run):
    # notify_latency prints a heading per part, then a line per mode: the wake-up's line under
    # "another process" is the distribution the targets name.
    rows = []
    section = ""
    for line in run.notify_text:
        stripped = line.strip()
        if not line.startswith(" "):
            section = stripped
            continue
        if not section.startswith("another process") or not stripped.startswith("wake-up"):
            continue
        figures = {m.group(1): float(m.group(2)) for m in re.finditer(r"(\w+) ([0-9.]+) ms", line)}
        text = " ".join(stripped.split()[1:])
        if "median" in figures:
            rows.append(("Another process's change reaches the host: median ≤ 2 ms", text,
                         figures["median"] <= 2))
        if "p99" in figures:
            rows.append(("... and p99 ≤ 20 ms", text, figures["p99"] <= 20))
        else:
            rows.append(("... and p99 ≤ 20 ms", "no p99 printed", None))
        break
    return rows


def earlier_targets(run):
    rows = []
    for n, v in sorted(run.get("peer", "peer: enumeration, per contact").items()):
        r = v["ratio"]
        rows.append((f"Enumeration ≥ 10× faster than the peer at {n_text(n)}",
                     f"{num(1 / r[0])}× ({num(1 / r[2])}–{num(1 / r[1])})", 1 / r[0] >= 10))
    for n, v in sorted(run.get("peer", "peer: add (CreateRecord)").items()):
        r = v["ratio"]
        rows.append((f"Adds ≥ 2× faster than the peer's at {n_text(n)}",
                     f"{num(1 / r[0])}× ({num(1 / r[2])}–{num(1 / r[1])})", 1 / r[0] >= 2))
    for line in run.rss[-1:]:
        mib = float(re.search(r"([0-9.]+) MiB", line).group(1))
        rows.append(("Peak resident set of a host enumerating the largest book under 100 MB",
                     line, mib * 1.048576 < 100))
    library = run.w.get("library-ratios", {})
    bounds = {"read 73 props": 2.0, "new contact": 1.2, "member added": 1.2}
    for workload in run.order.get("library-ratios", []):
        bound = next((b for k, b in bounds.items() if k in workload), None)
        if bound is None:
            continue
        for n, v in sorted(library[workload].items()):
            rows.append((f"{workload[len('library: '):]} ≤ {bound}× plain, {n_text(n)} (library)",
                         ratio_text(v["ratio"]) + "×", v["ratio"][0] <= bound))
    return rows


SECTIONS = [
    ("The folder walk", folder_targets),
    ("Reads", records_targets),
    ("Writes", writing_targets),
    ("qarnbook", qarnbook_targets),
    ("qarnbook find", find_targets),
    ("Notifications", notify_targets),
    ("Earlier targets", earlier_targets),
]


def verdict(ok):
    return "" if ok is None else "met" if ok else "**MISSED**"


def targets_table(runs, measured_only=False):
    """measured_only: only the targets some run has a figure for."""
    out = []
    heads = " | ".join(f"Run {i + 1}" for i in range(len(runs)))
    out.append(f"| Target | {heads} | Result |")
    out.append("|---" * (len(runs) + 2) + "|")
    for title, make in SECTIONS:
        per_run = [make(r) for r in runs]
        if measured_only:
            per_run = [[row for row in rows if row[1] != "not measured"] for rows in per_run]
        labels = []
        for rows in per_run:
            for label, _, _ in rows:
                if label not in labels:
                    labels.append(label)
        if not labels:
            continue
        out.append(f"| **{title}** |" + " |" * (len(runs) + 1))
        for label in labels:
            cells, oks = [], []
            for rows in per_run:
                found = next(((f, ok) for l, f, ok in rows if l == label), None)
                cells.append(f"{found[0]} {verdict(found[1])}".strip() if found else "")
                oks.append(found[1] if found else None)
            known = [ok for ok in oks if ok is not None]
            if not known:
                result = ""
            elif all(known):
                result = "met"
            elif not any(known):
                result = "**missed**"
            else:
                result = "met in " + ", ".join(f"run {i + 1}" for i, ok in enumerate(oks) if ok)
            out.append(f"| {label} | " + " | ".join(cells) + f" | {result} |")
    return out


def workloads_table(runs):
    out = []
    heads = "".join(f" | run {i + 1}: ours | limit | ours / limit" for i in range(len(runs)))
    out.append(f"| Program | Workload | n{heads} | runs |")
    out.append("|---" * (3 + 3 * len(runs) + 1) + "|")
    programs = []
    for r in runs:
        for p in r.order:
            if p not in programs:
                programs.append(p)
    for program in programs:
        workloads = []
        for r in runs:
            for w in r.order.get(program, []):
                if w not in workloads:
                    workloads.append(w)
        for workload in workloads:
            sizes = sorted({n for r in runs for n in r.get(program, workload)})
            for n in sizes:
                cells, counts = [], []
                for r in runs:
                    v = r.get(program, workload, n) or {}
                    if "over" in v:
                        cells += [f"over {v['over']:.0f} s", "", ""]
                    else:
                        cells += [timed(v["ours"]) if "ours" in v else "",
                                  timed(v["limit"]) if "limit" in v else "",
                                  ratio_text(v["ratio"]) if "ratio" in v else ""]
                    counts.append(str(v.get("runs", "")))
                out.append(f"| {program} | {workload} | {n_text(n)} | " + " | ".join(cells) +
                           f" | {' / '.join(counts)} |")
    return out


def about(runs):
    out = []
    for i, r in enumerate(runs):
        if i:
            out.append("")
        out.append(f"Run {i + 1} ({os.path.basename(os.path.normpath(r.folder))}): " +
                   "; ".join(r.machine))
        out.append("")
        # Each header is "NAME: COMMAND (UTC time, load ...)": in the order the programs ran.
        started = lambda item: item[1][item[1].rfind("(") + 1:]
        for program, header in sorted(r.headers.items(), key=started):
            took = f"; took {r.took[program]} s" if program in r.took else ""
            out.append(f"- {header}{took}")
    return out


def loose(runs):
    """Figures printed outside the report lines: notification latency, the library's notes and
    qarnbook's peak memory, each run's as its program printed them."""
    out = []
    for i, r in enumerate(runs):
        for title, lines in (("notifications and the library", r.notify + r.library_notes),
                             ("qarnbook peak memory (memory.py)", r.memory)):
            if lines:
                out += ["" if out else None, f"Run {i + 1}, {title}:", "", "```"] + lines + ["```"]
    return [line for line in out if line is not None]


def splice(readme, marker, lines, prefix=""):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    begin = f"<!-- results.py: {prefix}{marker} -->"
    end = "<!-- results.py: end -->"
    at = text.find(begin)
    stop = text.find(end, at)
    if at < 0 or stop < 0:
        raise SystemExit(f"{readme} has no {begin} ... {end}")
    text = text[:at + len(begin)] + "\n" + "\n".join(lines) + "\n" + text[stop:]
    with open(readme, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    readme = None
    prefix = ""
    if "--readme" in argv:
        at = argv.index("--readme")
        readme = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    if "--markers" in argv:
        at = argv.index("--markers")
        prefix = argv[at + 1] + " "
        argv = argv[:at] + argv[at + 2:]
    if not 1 <= len(argv) <= 2:
        raise SystemExit(__doc__)
    runs = [Run(folder) for folder in argv]
    targets = targets_table(runs, measured_only=bool(prefix))
    workloads = workloads_table(runs)
    if readme:
        splice(readme, "runs", about(runs), prefix)
        splice(readme, "targets", targets, prefix)
        splice(readme, "workloads", workloads, prefix)
        if not prefix:
            splice(readme, "loose", loose(runs))
    for line in about(runs):
        print(line)
    print()
    print("## Targets")
    print()
    print("\n".join(targets))
    print()
    print("## Every workload (median (smallest–largest) over its runs; ratios taken within each run)")
    print()
    print("\n".join(workloads))
    print()
    print("\n".join(loose(runs)))


if __name__ == "__main__":
    main(sys.argv[1:])
