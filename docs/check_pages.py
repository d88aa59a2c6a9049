#!/usr/bin/env python3
"""Checks what the README and the guide show against what the software does now.

- Every `$ tdc ...` command of PAGES that reads `rec_*.ttm` and shows output is run on fresh
  recordings of the virtual instrument, three times on three recordings. A number of the output
  that is the same in all three runs is a setting (a bin count, a bin width, a window), not a
  measured value: the page must show it as it is. The other numbers are measured values and
  only their place is compared. The text around the numbers must be the page's.
- The README's `counts()` of the virtual instrument: the inputs that count nothing on the page
  count nothing now, and the others count what the page says within the Poisson scatter.
- The exit-codes page: `tdc --help` ends with the codes its table lists.
- No page or example runs the build tree's package with a bare `python3` (the first one on the
  PATH may not be the system's, for which the package is built).

Usage: check_pages.py --tool TDC --python /usr/bin/python3 --pythonpath BUILD/python
                      --source SRC --work DIR
"""
import argparse
import glob
import json
import math
import os
import re
import shlex
import shutil
import subprocess
import sys

PAGES = ["README.md", "docs/guide/measurements.md"]
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?")
failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what)
    if not cond:
        failures.append(what)


def shown_commands(text):
    """(command, [output lines]) of each `$ tdc` line in the page's code blocks."""
    out = []
    in_block = False
    current = None
    for line in text.splitlines():
        if line.startswith("```"):
            in_block = not in_block
            current = None
            continue
        if not in_block:
            continue
        if line.startswith("$ "):
            current = None
            if line.startswith("$ tdc "):
                current = (line[2:], [])
                out.append(current)
        elif current is not None:
            current[1].append(line)
    for _, lines in out:
        while lines and not lines[-1].strip():
            lines.pop()
    return out


def split_numbers(line):
    """The line's text between numbers (blanks of column alignment as one), and the numbers (as
    text)."""
    return [re.sub(r"\s+", " ", t) for t in NUMBER.split(line)], NUMBER.findall(line)


def run_tool(tool, command, cwd):
    args = shlex.split(command)
    assert args[0] == "tdc"
    files = []
    for a in args[1:]:
        files.extend(sorted(glob.glob(os.path.join(cwd, a))) if "*" in a else [a])
    r = subprocess.run([tool] + files, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=120)
    return r.returncode, r.stdout.splitlines()


def check_recording_outputs(args, source):
    runs = []
    preset = json.loads(subprocess.run([args.tool, "sim", "show", "current"], capture_output=True,
                                       text=True, timeout=60).stdout)
    for i in range(3):
        work = os.path.join(args.work, f"recording{i}")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        # The same instrument with signals of another seed: measured values differ between the
        # runs, settings do not.
        preset["seed"] = 1000 + i
        with open(os.path.join(work, "instrument.json"), "w", encoding="utf-8") as f:
            json.dump(preset, f)
        r = subprocess.run([args.tool, "timetag", "1", "2", "--sim", "instrument.json", "--time",
                            "0.5s", "--out", "rec_{:03d}.ttm"], cwd=work, capture_output=True,
                           text=True, timeout=120)
        check(r.returncode == 0, f"recording {i} made: {r.stderr.strip()}")
        runs.append(work)
    for page in PAGES:
        with open(os.path.join(source, page), encoding="utf-8") as f:
            shown = shown_commands(f.read())
        for command, expected in shown:
            if "rec_*.ttm" not in command or not expected:
                continue
            command = command.replace("'rec_*.ttm'", "rec_*.ttm")
            outputs = []
            for work in runs:
                code, lines = run_tool(args.tool, command, work)
                check(code == 0, f"{page}: `{command}` runs")
                outputs.append(lines)
            what = f"{page}: `{command}`"
            # A page may show the beginning of the output only.
            if not all(len(o) >= len(expected) for o in outputs):
                check(False, f"{what} shows {len(expected)} lines, the tool prints "
                             f"{[len(o) for o in outputs]}:\n" + "\n".join(outputs[0]))
                continue
            for n, page_line in enumerate(expected):
                page_text, page_numbers = split_numbers(page_line)
                real = [split_numbers(o[n]) for o in outputs]
                same_text = all(t == page_text for t, _ in real)
                ok = same_text and all(len(ns) == len(page_numbers) for _, ns in real)
                if ok:
                    for k, shown_number in enumerate(page_numbers):
                        values = {ns[k] for _, ns in real}
                        # The same in every run: a setting, which the page shows as it is.
                        if len(values) == 1 and shown_number not in values:
                            ok = False
                check(ok, f"{what}, line {n + 1}: page '{page_line}', tool '{outputs[0][n]}'")


def check_readme_counts(args, source):
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if ".counts(time=" in line and line.startswith("$ PYTHONPATH=build/python"):
            shown = [int(v) for v in re.findall(r"\d+", lines[i + 1].strip("[] "))]
            code = re.search(r'-c "(.*)"', line).group(1)
            env = dict(os.environ, PYTHONPATH=args.pythonpath)
            r = subprocess.run([args.python, "-c", code], env=env, capture_output=True,
                               text=True, timeout=120)
            check(r.returncode == 0, f"README counts() runs: {r.stderr.strip()}")
            real = [int(v) for v in re.findall(r"\d+", r.stdout.strip().strip("[] "))]
            check(len(real) == len(shown), f"README counts(): {len(shown)} inputs shown")
            for ch, (s, v) in enumerate(zip(shown, real)):
                if s == 0 or v == 0:
                    check(s == v, f"README counts() input {ch}: page {s}, now {v}")
                else:
                    # Poisson counts in a window whose length the wall clock sets: 5 sigma of
                    # the count and 5 % of the window.
                    check(abs(v - s) <= 5 * math.sqrt(s) + 0.05 * s,
                          f"README counts() input {ch}: page {s}, now {v}")
            return
    check(False, "the README shows counts()")


def check_exit_codes(args, source):
    with open(os.path.join(source, "docs/guide/exit-codes.md"), encoding="utf-8") as f:
        codes = re.findall(r"^\| (\d+) \|", f.read(), re.M)
    r = subprocess.run([args.tool, "--help"], capture_output=True, text=True, timeout=60)
    tail = r.stdout.strip().split("\n\n")[-1]
    check(tail.startswith("Exit codes:"), "tdc --help ends with the exit codes")
    for c in codes:
        check(re.search(rf"\b{c} \w", tail) is not None, f"tdc --help names exit code {c}")


def check_python_commands(source):
    bare = re.compile(r"PYTHONPATH=build/python python3\b")
    found = []
    for pattern in ["README.md", "docs/**/*.md", "docs/**/*.py", "examples/python/*.py",
                    "bindings/python/bench/*.py"]:
        for path in glob.glob(os.path.join(source, pattern), recursive=True):
            if os.path.basename(path) == "check_pages.py":
                continue  # this file names what it looks for
            with open(path, encoding="utf-8") as f:
                found += [f"{os.path.relpath(path, source)}:{n}"
                          for n, line in enumerate(f, 1) if bare.search(line)]
    check(not found, "no page runs the build's package with a bare python3: " + ", ".join(found))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tool", required=True)
    p.add_argument("--python", required=True)
    p.add_argument("--pythonpath", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    check_exit_codes(args, args.source)
    check_python_commands(args.source)
    check_readme_counts(args, args.source)
    check_recording_outputs(args, args.source)
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
