#!/usr/bin/env python3
"""Fails on any Doxygen warning but those of the names still waiting for a comment.

Usage: check_warnings.py WARNINGS.log UNDOCUMENTED.txt SOURCE_DIR [--update]

A warning is compared without its line number (lines move as the headers change). The list
UNDOCUMENTED.txt holds one "file: Member ... is not documented." line per public name that has
no comment yet; it may only shrink: a header that gains a public name without a comment, a
broken reference or any other warning fails the docs target. --update rewrites the list from
the present warnings (only for removing names that got their comment).
"""
import re
import sys


def normalise(line, source_dir):
    line = line.strip()
    if source_dir and line.startswith(source_dir.rstrip("/") + "/"):
        line = line[len(source_dir.rstrip("/")) + 1:]
    line = re.sub(r"^([^:]+):\d+: (?:warning|error): ", r"\1: ", line)
    return line


def main():
    log, listed, source_dir = sys.argv[1:4]
    update = "--update" in sys.argv[4:]
    with open(log, encoding="utf-8", errors="replace") as f:
        warnings = sorted({normalise(w, source_dir) for w in f if w.strip()})
    if update:
        with open(listed, "w", encoding="utf-8") as f:
            f.write("".join(w + "\n" for w in warnings))
        print(f"{listed}: {len(warnings)} names")
        return 0
    with open(listed, encoding="utf-8") as f:
        known = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    new = [w for w in warnings if w not in known]
    if new:
        print("API reference: %d new warning(s); give each public name a comment in its header "
              "(a // block right above the declaration):" % len(new), file=sys.stderr)
        for w in new:
            print("  " + w, file=sys.stderr)
        return 1
    gone = len(known) - len(known & set(warnings))
    print(f"API reference: no new warning ({len(known & set(warnings))} names still listed in "
          f"{listed.split('/')[-1]}" + (f", {gone} of its lines now documented: remove them"
                                         if gone else "") + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
