#!/usr/bin/env python3
"""Every field the instrument-description parsers accept appears, in backticks, on the user page
that documents the format. Usage:
check_sim_docs.py sim/description.cpp [sim/group.cpp ...] docs/virtual-instrument.md"""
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
    sources, page_path = sys.argv[1:-1], sys.argv[-1]
    page = open(page_path, encoding="utf-8").read()
    fields = accepted_fields(open(sources[0], encoding="utf-8").read())
    if len(fields) < 50:
        print(f"found only {len(fields)} fields in {sources[0]}: has the parser changed shape?")
        return 1
    for path in sources[1:]:
        more = accepted_fields(open(path, encoding="utf-8").read())
        if not more:
            print(f"found no fields in {path}: has the parser changed shape?")
            return 1
        fields |= more
    documented = set(re.findall(r'`([A-Za-z_0-9]+)`', page))
    missing = sorted(fields - documented)
    if missing:
        print(f"{page_path} does not document: {', '.join(missing)}")
        return 1
    print(f"all {len(fields)} fields documented")
    return 0


if __name__ == "__main__":
    sys.exit(main())
