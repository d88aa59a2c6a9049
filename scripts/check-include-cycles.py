#!/usr/bin/env python3
"""Fails when the library's sources depend on each other in a circle.

A component is a header with its source file (a.h + a.cpp); component A depends on B when a file
of A includes B's header. A cycle between components (the backend and the module it creates, a
base class and its own subclasses) is reported with its path.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Pairs that are one unit written as two classes, each with the reason.
ONE_UNIT = {
    # A channel registers with the TDC module that owns it and reads the module's LSB and delay
    # state; the module keeps its channels' list: neither exists without the other.
    frozenset({"modules/tdcchannel", "modules/virtual/tdcmodule"}),
}


def components(root):
    files = [p for p in root.rglob("*") if p.suffix in (".h", ".hpp", ".cpp")]
    deps = {}
    for f in files:
        name = str(f.relative_to(root).with_suffix(""))
        targets = deps.setdefault(name, set())
        for inc in INCLUDE.findall(f.read_text(errors="replace")):
            for base in (f.parent, root):
                header = (base / inc).resolve()
                if header.is_file() and root.resolve() in header.parents:
                    other = str(header.relative_to(root.resolve()).with_suffix(""))
                    if other != name and frozenset({name, other}) not in ONE_UNIT:
                        targets.add(other)
                    break
    return deps


def cycles(deps):
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(deps.get(node, ())):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(deps):
        if node not in state:
            visit(node)
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    sys.setrecursionlimit(10000)
    found = cycles(components(root))
    for c in found:
        print("include cycle in {}: {}".format(root, " -> ".join(c)))
    if not found:
        print("no include cycle in {}".format(root))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
