#!/usr/bin/env python3
"""Doxygen input filter: the headers' plain comments become documentation comments.

The headers are commented the way their developers write them: a `//` (or, in the C headers,
`/* */`) block right above a declaration says what it is, a trailing `// text` describes one
member, and the block at the top of a header describes the class the header is named after.
This filter rewrites those comments, on the fly and line for line, into the forms Doxygen reads:

- a comment block directly above a declaration becomes `///` (or `/** */`) and documents that
  declaration (the ones right below it without a comment of their own stay undocumented: a
  block is not assumed to speak for them);
- a trailing comment after a declaration becomes `///<` (or `/**<`);
- the block at the top of a header goes to the class named like the header (or the only class
  it defines); without one it documents the file;
- comments inside function bodies, and blocks followed by a blank line (section titles, notes
  on the code), stay plain comments.

The number of lines never changes, so Doxygen's line numbers stay right.
Usage: comment_filter.py FILE (the filtered text goes to standard output).
"""

import os
import re
import sys

SCOPE_RE = re.compile(r"^\s*(?:template\s*<.*>\s*)?(?:typedef\s+)?"
                      r"(?:class|struct|union|enum|namespace)\b|^\s*extern\s+\"C\"")
TYPE_RE = re.compile(r"^\s*(?:template\s*<.*>\s*)?(?:typedef\s+)?(class|struct|union)\s+"
                     r"(?:\w+\s+)*?(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{?\s*$")
ACCESS_RE = re.compile(r"^\s*(public|protected|private)\s*:")


def code_part(line):
    """The line without its trailing // comment (strings and chars are skipped over)."""
    i, n, quote = 0, len(line), None
    while i < n:
        c = line[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i):
            return line[:i], line[i:]
        elif line.startswith("/*", i):
            end = line.find("*/", i + 2)
            if end >= 0 and line[end + 2:].strip() == "":
                return line[:i], line[i:]
        i += 1
    return line, ""


def braces(code):
    """The braces of a line's code, in order (strings and chars skipped)."""
    out, quote, i = [], None, 0
    while i < len(code):
        c = code[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c in "{}":
            out.append(c)
        i += 1
    return out


def is_plain_comment(stripped):
    return (stripped.startswith("//") and not stripped.startswith("///")
            and not stripped.startswith("//!"))


def is_c_comment_start(stripped):
    return stripped.startswith("/*") and not stripped.startswith("/**") \
        and not stripped.startswith("/*!")


def filter_text(text, path):
    lines = text.split("\n")
    n = len(lines)
    out = list(lines)

    # Brace context of every line: True when the line starts inside a function body (or any
    # brace that is not a class, struct, enum, namespace or extern "C" scope).
    in_body = [False] * (n + 1)
    stack = []
    scope_pending = False
    for i, line in enumerate(lines):
        in_body[i] = any(not s for s in stack)
        code, _ = code_part(line)
        if code.strip().startswith("#"):
            continue
        if SCOPE_RE.search(code):
            scope_pending = True
        for b in braces(code):
            if b == "{":
                stack.append(scope_pending)
                scope_pending = False
            elif stack:
                stack.pop()
        if ";" in code and "{" not in code:
            scope_pending = False
    in_body[n] = False

    def blank(i):
        return i >= n or lines[i].strip() == ""

    def is_directive(i):
        s = lines[i].strip()
        return s.startswith("#") and not s.startswith("#define")

    def stops_doc(i):
        """True when line i can't be the declaration a comment above it documents."""
        if blank(i) or is_directive(i):
            return True
        s = lines[i].strip()
        return (s.startswith("}") or ACCESS_RE.match(s) is not None
                or s.startswith("//") or s.startswith("/*")
                or re.match(r'^extern\s+"C"', s) is not None)

    prefix_before = {}  # line -> text put before it (on the same output line)
    suffix_after = {}   # line -> text put after it
    header_block = None
    seen_code = False

    i = 0
    while i < n:
        s = lines[i].strip()
        if in_body[i]:
            i += 1
            continue
        if is_plain_comment(s):
            j = i
            while j < n and is_plain_comment(lines[j].strip()):
                j += 1
            block = (i, j)
            kind = "line"
        elif is_c_comment_start(s) and (s.find("*/") < 0 or s.endswith("*/")):
            j = i
            while j < n and "*/" not in lines[j]:
                j += 1
            j += 1
            block = (i, j)
            kind = "c"
        else:
            if s and not s.startswith("#") and not s.startswith("//") \
                    and not s.startswith("/*"):
                seen_code = True
            i += 1
            continue

        start, end = block
        if not seen_code and header_block is None and (blank(end) or is_directive(end)):
            header_block = (start, end, kind)
            i = end
            continue
        if end < n and not stops_doc(end):
            for k in range(start, end):
                if kind == "line":
                    out[k] = re.sub(r"^(\s*)//", r"\1///", out[k], count=1)
                elif k == start:
                    out[k] = re.sub(r"^(\s*)/\*", r"\1/**", out[k], count=1)
        i = end

    # Trailing comments on declarations.
    for i, line in enumerate(lines):
        if in_body[i] or out[i] != line:
            continue
        code, comment = code_part(line)
        if not code.strip() or not comment or code.strip().startswith("#"):
            continue
        c = code.rstrip()
        if not (c.endswith(";") or c.endswith(",") or c.endswith(")") or re.search(r"\w$", c)):
            continue
        if comment.startswith("//") and not comment.startswith("///"):
            out[i] = code + "///<" + comment[2:]
        elif comment.startswith("/*") and not comment.startswith("/**"):
            out[i] = code + "/**<" + comment[2:]

    # The header's own block: to the class named like the file, else to the file.
    if header_block is not None:
        start, end, kind = header_block
        stem = re.sub(r"[^a-z0-9]", "", os.path.splitext(os.path.basename(path))[0].lower())
        types = []
        for k, line in enumerate(lines):
            if in_body[k]:
                continue
            m = TYPE_RE.match(code_part(line)[0])
            if m and (m.group(0).rstrip().endswith("{") or
                      (k + 1 < n and lines[k + 1].strip().startswith("{"))):
                types.append((k, m.group(2)))
        target = None
        for k, name in types:
            if re.sub(r"[^a-z0-9]", "", name.lower()) == stem:
                target = (k, name)
                break
        if target is None and len(types) == 1:
            target = types[0]
        text = []
        for k in range(start, end):
            t = lines[k].strip()
            if kind == "line":
                t = t[2:]
            else:
                t = t.replace("/*", "", 1) if k == start else t
                t = t.replace("*/", "")
                t = re.sub(r"^\*(?!/)", "", t)
            text.append(t.replace("*/", "* /"))
        if target is not None:
            # On the class's own line, so that no line moves: paragraphs as HTML breaks.
            k = target[0]
            joined = " ".join(t if t.strip() else "<br><br>" for t in text)
            prefix_before[k] = prefix_before.get(k, "") + "/** " + joined + " */ "
        else:
            out[start] = "/** \\file " + os.path.basename(path) + " " + text[0]
            for k in range(start + 1, end):
                out[k] = text[k - start]
            out[end - 1] += " */"

    # Protected members are for the library's own module classes, not for users: out of the
    # reference (a @cond block from "protected:" to the next access specifier or the class end).
    depth, open_at = 0, None
    for i, line in enumerate(lines):
        if in_body[i]:
            continue
        code, _ = code_part(line)
        m = ACCESS_RE.match(code)
        if m:
            if open_at is not None:
                prefix_before[i] = "/** @endcond */ " + prefix_before.get(i, "")
                open_at = None
            if m.group(1) == "protected":
                suffix_after[i] = suffix_after.get(i, "") + " /** @cond TDC_INTERNAL */"
                open_at = depth
        for b in braces(code):
            depth += 1 if b == "{" else -1
            if open_at is not None and depth < open_at:
                prefix_before[i] = "/** @endcond */ " + prefix_before.get(i, "")
                open_at = None

    result = []
    for i, line in enumerate(out):
        result.append(prefix_before.get(i, "") + line + suffix_after.get(i, ""))
    return "\n".join(result)


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    sys.stdout.write(filter_text(text, path))


if __name__ == "__main__":
    main()
