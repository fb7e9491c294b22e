#!/usr/bin/env python3
"""Writes the resource script of qarnres.dll's string table from the table in strings.cc, so
that the system's LoadStringA finds on Windows the very strings QarnStringResource answers on
Linux: string_table_rc.py strings.cc out.rc"""
import re
import sys

source = open(sys.argv[1], encoding="latin-1").read()
table = source[source.index("kStrings[] = {"):]
table = table[:table.index("};")]
entries = re.findall(r'\{(\d+),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}', table)
if not entries:
    sys.exit("string_table_rc: no strings found in " + sys.argv[1])


def unescape(literals):
    out = bytearray()
    for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', literals):
        i = 0
        while i < len(literal):
            c = literal[i]
            if c != "\\":
                out += c.encode("latin-1")
                i += 1
                continue
            nxt = literal[i + 1]
            if nxt == "x":
                m = re.match(r"[0-9A-Fa-f]{1,2}", literal[i + 2:])
                out.append(int(m.group(0), 16))
                i += 2 + len(m.group(0))
            else:
                out += {"n": b"\n", "t": b"\t", '"': b'"', "\\": b"\\"}[nxt]
                i += 2
    return bytes(out)


def rc_literal(text):
    # Windows-1252 bytes, the resource compiler told so; quotes doubled, backslashes escaped.
    return '"' + text.decode("cp1252").replace("\\", "\\\\").replace('"', '""') + '"'


with open(sys.argv[2], "w", encoding="cp1252", newline="\n") as out:
    out.write("#pragma code_page(1252)\n")
    out.write("LANGUAGE 0, 0  // neutral: found whatever the user's language\n")
    out.write("STRINGTABLE\nBEGIN\n")
    for number, literals in entries:
        out.write("  %s, %s\n" % (number, rc_literal(unescape(literals))))
    out.write("END\n")
