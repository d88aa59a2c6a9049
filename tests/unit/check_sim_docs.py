#!/usr/bin/env python3
"""Every field the instrument-description parser accepts appears, in backticks, on the user page
that documents the format. Usage: check_sim_docs.py sim/description.cpp docs/virtual-instrument.md"""
import re
import sys


def accepted_fields(source):
    fields = set()
    # allowKeys(object, {"a", "b", ...}, where): the fields each part of a description takes.
    for m in re.finditer(r'allowKeys\([^;{]*\{([^}]*)\}', source, re.S):
        fields.update(re.findall(r'"([A-Za-z_0-9]+)"', m.group(1)))
    # The table of channel fields.
    fields.update(re.findall(r'\{"([A-Za-z_0-9]+)", &ChannelSignal::', source))
    return fields


def main():
    source = open(sys.argv[1], encoding="utf-8").read()
    page = open(sys.argv[2], encoding="utf-8").read()
    fields = accepted_fields(source)
    if len(fields) < 50:
        print(f"found only {len(fields)} fields in {sys.argv[1]}: has the parser changed shape?")
        return 1
    documented = set(re.findall(r'`([A-Za-z_0-9]+)`', page))
    missing = sorted(fields - documented)
    if missing:
        print(f"{sys.argv[2]} does not document: {', '.join(missing)}")
        return 1
    print(f"all {len(fields)} fields documented")
    return 0


if __name__ == "__main__":
    sys.exit(main())
