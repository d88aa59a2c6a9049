#!/usr/bin/env python3
"""Fails when a header of the layers above the driver reaches a driver header.

Measurements (measure/), recordings in other formats (formats/) and publishers (publish/) work on
time tags; the tag type is in src/timetag.h. Their headers may reach only the library headers
listed in LIGHT below: a program that measures replayed files, or converts them, compiles without
the module tree, the backend or the link. A header that really needs a driver class by value
gets an entry in NEEDS_DRIVER with the reason.

    check-light-headers.py REPO_ROOT
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# The layers checked, and where their quoted includes are looked for after the header's own folder.
LAYERS = ("measure", "formats", "publish")
SEARCH = ("src", "measure", "formats", "publish", "hwlink", "hwlink/contract")

# Library headers (under src/) that carry no driver class.
LIGHT = {
    "src/timetag.h",        # the time tag
    "src/tdcexport.h",      # the export macro
    "src/modules/ttmfile.h",  # reading binary time-tag files
}

# Layer header -> library headers it may reach besides LIGHT, with the reason.
NEEDS_DRIVER = {}


def resolve(repo, header, name):
    for base in [header.parent] + [repo / d for d in SEARCH]:
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def driver_paths(repo, start):
    """Paths from `start` to each library header outside LIGHT that it reaches."""
    src = (repo / "src").resolve()
    found, seen, todo = [], {start}, [(start, [start])]
    while todo:
        header, path = todo.pop()
        for name in INCLUDE.findall(header.read_text(errors="replace")):
            target = resolve(repo, header, name)
            if target is None or target in seen:
                continue
            seen.add(target)
            here = path + [target]
            if src in target.parents and str(target.relative_to(repo.resolve())) not in LIGHT:
                found.append(here)  # a driver header: where it was reached is enough
            else:
                todo.append((target, here))
    return found


def main():
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    headers = sorted(h for layer in LAYERS for h in (repo / layer).glob("*.h"))
    if not headers:
        print("no headers under {} in {}".format(", ".join(LAYERS), repo))
        return 1
    status = 0
    for header in headers:
        name = str(header.relative_to(repo))
        allowed = NEEDS_DRIVER.get(name, set())
        for path in driver_paths(repo, header.resolve()):
            if str(path[-1].relative_to(repo)) in allowed:
                continue
            print("{} reaches a driver header: {}".format(
                name, " -> ".join(str(p.relative_to(repo)) for p in path)))
            status = 1
    if status == 0:
        print("{} headers of {} reach no driver header".format(len(headers), ", ".join(LAYERS)))
    return status


if __name__ == "__main__":
    sys.exit(main())
