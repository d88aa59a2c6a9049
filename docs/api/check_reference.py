#!/usr/bin/env python3
"""Checks that the built reference holds every public name.

C++ and C: the classes, structs and enums defined in the installed headers and the functions
of the C headers, listed from the header text, must each be in Doxygen's XML output with a
description, or be listed in docs/api/undocumented.txt (the names still waiting for a
comment). Python: every public name of the `tdc` package (its __all__, the functions of
tdc.sim) and every public attribute a class of it defines must be in Sphinx's objects.inv.

Exits 77 (skipped) when the site has not been built: `cmake --build build --target docs`.
"""
import argparse
import glob
import inspect
import os
import re
import sys
import xml.etree.ElementTree as ET
import zlib

HEADERS = ["src/**/*.h", "measure/*.h", "hwlink/contract/hwlink.h", "hwlink/hwlink_ext.h",
           "hwlink/driver.h", "sim/**/*.h", "hwlink/testing/*.h", "hwlink/remote/remote.h", "publish/publish.h",
           "bindings/c/tdc_c.h", "bindings/c/tdc_c_recording.h",
           "hwlink/plugins/tdc_link_plugin.h"]
TYPE_RE = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:typedef\s+)?(class|struct|enum)\s+"
                     r"(?:class\s+|struct\s+)?(?:\w+\s+)*?(\w+)\s*(?:final\s*)?"
                     r"(?::\s*[\w:\s,<>]*)?\{")
C_FUNC_RE = re.compile(r"^\s*TDC_C_API\s+[^;(]*?\b(tdc_\w+)\s*\(", re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def header_names(source):
    """(kind, name, file) of every type defined and every C function declared."""
    names = []
    for pattern in HEADERS:
        for path in sorted(glob.glob(os.path.join(source, pattern), recursive=True)):
            rel = os.path.relpath(path, source)
            with open(path, encoding="utf-8") as f:
                text = strip_comments(f.read())
            depth_body = 0
            scopes = []  # per open brace: the access of a class body, or None
            for line in text.split("\n"):
                m = TYPE_RE.match(line)
                hidden = any(a in ("private", "protected") for a in scopes if a)
                if m and depth_body == 0 and not hidden:
                    names.append((m.group(1), m.group(2), rel))
                access = re.match(r"^\s*(public|protected|private)\s*:", line)
                if access and scopes:
                    scopes[-1] = access.group(1)
                for b in re.findall(r"[{}]", line):
                    if b == "{":
                        opened = m is not None and m.group(1) in ("class", "struct")
                        scopes.append(("private" if m.group(1) == "class" else "public")
                                      if opened else None)
                        m = None
                    elif scopes:
                        scopes.pop()
                # Types defined inside function bodies are not part of the interface: skip
                # lines inside a brace opened by a line ending in ")" or "const" etc.
                if re.search(r"\)\s*(const)?\s*(noexcept)?\s*(override)?\s*\{", line):
                    depth_body += line.count("{") - line.count("}")
                elif depth_body:
                    depth_body += line.count("{") - line.count("}")
                depth_body = max(depth_body, 0)
            if rel.startswith("bindings/c/") or rel.startswith("hwlink/plugins/"):
                names += [("function", n, rel) for n in C_FUNC_RE.findall(text)]
    return names


def described(element):
    for tag in ("briefdescription", "detaileddescription"):
        d = element.find(tag)
        if d is not None and "".join(d.itertext()).strip():
            return True
    return False


def doxygen_names(xml_dir):
    """Short names of the compounds and members that carry a description."""
    documented = set()
    for path in glob.glob(os.path.join(xml_dir, "*.xml")):
        if path.endswith("index.xml"):
            continue
        root = ET.parse(path).getroot()
        for c in root.iter("compounddef"):
            name = c.findtext("compoundname") or ""
            if described(c):
                documented.add(name.split("::")[-1])
        for m in root.iter("memberdef"):
            if described(m):
                documented.add(m.findtext("name") or "")
                if m.get("kind") == "enum":
                    documented.add((m.findtext("name") or "").split("::")[-1])
    return documented


def inventory(path):
    with open(path, "rb") as f:
        for _ in range(4):
            f.readline()
        data = zlib.decompress(f.read()).decode("utf-8")
    return {line.split(" ", 1)[0] for line in data.splitlines() if line.startswith("tdc")}


def python_names():
    import tdc
    import tdc.sim

    names = []
    public = set(getattr(tdc, "__all__", [])) | {
        n for n in dir(tdc) if not n.startswith("_") and not inspect.ismodule(getattr(tdc, n))}
    for n in sorted(public):
        names.append("tdc." + n)
        obj = getattr(tdc, n)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            for attr, value in vars(obj).items():
                if attr.startswith("_") or attr in ("name", "value") and issubclass(obj, int):
                    continue
                if inspect.isclass(obj) and issubclass(obj, int) and not callable(value) \
                        and not isinstance(value, property):
                    continue  # enum members are listed with their class
                names.append(f"tdc.{n}.{attr}")
    names += ["tdc.sim." + n for n in dir(tdc.sim)
              if not n.startswith("_") and inspect.isfunction(getattr(tdc.sim, n))]
    return names


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--xml", required=True)
    p.add_argument("--inventory", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--undocumented", required=True)
    args = p.parse_args()
    if not os.path.isfile(os.path.join(args.xml, "index.xml")) or \
            not os.path.isfile(args.inventory):
        print("reference not built (cmake --build build --target docs): skipped")
        return 77

    with open(args.undocumented, encoding="utf-8") as f:
        waiting = f.read()
    documented = doxygen_names(args.xml)
    missing = []
    headers = header_names(args.source)
    for kind, name, rel in headers:
        if name in documented:
            continue
        if re.search(r"^%s: (Compound (\w+::)*%s is|Member %s[ (])" %
                     (re.escape(rel), re.escape(name), re.escape(name)), waiting, re.M):
            continue  # listed as waiting for a comment
        missing.append(f"{rel}: {kind} {name}")

    inv = inventory(args.inventory)
    pnames = python_names()
    missing += [f"Python: {n}" for n in pnames if n not in inv]

    if missing:
        print("Missing from the API reference (%d):" % len(missing))
        for m in missing:
            print("  " + m)
        return 1
    print(f"API reference complete: {len(headers)} C++/C names from the headers, "
          f"{len(pnames)} Python names")
    return 0


if __name__ == "__main__":
    sys.exit(main())
