"""Several measurements in one `tdc measure` command, on one stream: each result equals the
same measurement run alone on the same recording (JSON, text and CSV files), and live they
share every tag.

    check_several_measurements.py TOOL DIR
"""

import json
import os
import subprocess
import sys

tool, d = sys.argv[1], sys.argv[2]
os.makedirs(d, exist_ok=True)
rec = os.path.join(d, "several.ttm")


def tdc(*args):
    r = subprocess.run([tool, *args], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"tdc {' '.join(args)}: exit {r.returncode}\n{r.stderr}"
    return r.stdout


def without_clock(result):
    # The wall-clock time of the run is the only thing that differs between two runs.
    return {k: v for k, v in result.items() if k != "elapsed_s"}


tdc("timetag", "0", "1", "2", "3", "4", "--sim", "--time", "0.2s", "--out", rec, "--overwrite")

# Each case: the measurements with their own options, then the options of the source, which
# may follow any of them (here: the second).
CASES = [
    ([["countrate", "1", "2"], ["correlation", "1", "2", "--range", "10ns", "--bin-width", "50ps"]],
     []),
    ([["lifetime", "0", "4", "--range", "50ns", "--bin-width", "100ps"],
      ["coincidences", "1,2", "1,3", "--window", "2ns"],
      ["counttrace", "1", "2", "--bin-width", "10ms", "--bins", "30"]],
     []),
    ([["multitau", "1", "2", "--max-lag", "10us"],
      ["correlation", "1", "2", "--log-bins", "20", "--range", "100ns", "--bin-width", "100ps"],
      ["countrate"]],
     []),
    # Virtual channels and delays are the stream's: every measurement sees them.
    ([["correlation", "1", "130", "--range", "10ns", "--bin-width", "50ps"],
      ["countrate", "1", "2", "130"]],
     ["--combine", "2,3:as=130", "--delay", "1:2ns"]),
    ([["hist2d", "0", "1", "2", "--bins", "32"], ["timediff", "0", "4", "1", "--rows", "4"],
      ["stability", "0", "--period", "100ns"]],
     []),
]


def combined(groups, shared, *extra):
    args = ["measure"]
    for i, g in enumerate(groups):
        args += g
        if i == min(1, len(groups) - 1):
            args += ["--from", rec, *shared]
    return tdc(*args, *extra)


def alone(group, shared, *extra):
    return tdc("measure", *group, "--from", rec, *shared, *extra)


for groups, shared in CASES:
    names = [g[0] for g in groups]
    # JSON: one object, a key per measurement, each the object of the measurement alone.
    together = json.loads(combined(groups, shared, "--json"))
    assert list(together) == names, (list(together), names)
    for g in groups:
        single = json.loads(alone(g, shared, "--json"))
        assert without_clock(together[g[0]]) == without_clock(single), g
    # Text: a section per measurement, each the text of the measurement alone.
    text = combined(groups, shared)
    expected = "\n".join(f"== {g[0]} ==\n" + alone(g, shared) for g in groups)
    assert text == expected, f"{names}:\n{text}\n--- expected ---\n{expected}"
    print("same results:", " + ".join(names))

# CSV files, one per measurement.
groups = CASES[1][0]
files = [os.path.join(d, f"several_{g[0]}.csv") for g in groups]
for f in files + [f + ".alone" for f in files]:
    if os.path.exists(f):
        os.remove(f)
combined([g + ["--csv", f] for g, f in zip(groups, files)], [])
for g, f in zip(groups, files):
    alone(g + ["--csv", f + ".alone"], [])
    with open(f) as a, open(f + ".alone") as b:
        assert a.read() == b.read(), f

# Live: both measurements see the same tags of one acquisition.
live = json.loads(tdc("measure", "countrate", "1", "2", "correlation", "1", "2", "--range", "10ns",
                      "--sim", "--time", "0.2s", "--json"))
rate, corr = live["countrate"], live["correlation"]
assert rate["tags"] == corr["tags"] and rate["tags"] > 0
assert [c["count"] for c in rate["channels"]] == [corr["counts_a"], corr["counts_b"]]
assert rate["duration_s"] == corr["duration_s"]
print("live: both measured", rate["tags"], "tags")
