#!/usr/bin/env python3
"""A measurement that passes the memory check keeps the tool's memory within the limit.

Usage: check_peak_memory.py TDC WORKDIR

Records a FLIM scan on the virtual instrument, then measures a FLIM image and a correlation
on it under --memory-limit 64MiB, sized to pass the check with little to spare, for each
output (text, --json, --csv and --plot to files). The tool's peak resident memory (as the
kernel reports it for the finished process) may exceed that of the same command with a tiny
measurement by at most the limit: printing a result must not cost copies of it beyond what
the check counted.
"""

import os
import subprocess
import sys

LIMIT = 64 << 20


def run(tdc, args, out_path):
    """Exit status, standard error and peak resident bytes of `tdc args`."""
    with open(out_path, "wb") as out:
        p = subprocess.Popen([tdc] + args, stdout=out, stderr=subprocess.PIPE)
        err = p.stderr.read().decode(errors="replace")
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss * 1024  # kilobytes on Linux


def main():
    tdc, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    rec = os.path.join(work, "peak_memory_flim.ttm")
    subprocess.run([tdc, "--sim", "flim", "timetag", "0", "1", "3", "4", "7", "--time", "0.1s",
                    "--out", rec, "--overwrite"], check=True, stdout=subprocess.DEVNULL)
    files = os.path.join(work, "peak_memory")
    # (name, measurement with its size: big, tiny). The big ones need 86% to 90% of the limit
    # by the check's count: a FLIM image of 352 x 352 pixels with 16-bin histograms, a
    # correlation of 1.8 million bins.
    flim = ["measure", "flim", "--frame", "7", "--histogram-bins", "16", "--bin-width", "100ps",
            "--size"]
    correlation = ["measure", "correlation", "1", "7", "--bin-width", "1ns", "--range"]
    # A lifetime histogram of 2.4 million bins (86%) and its decay fit.
    lifetime = ["measure", "lifetime", "0", "1", "--single-start", "--fit", "1", "--bin-width",
                "1ns", "--range"]
    measurements = [
        ("flim", flim + ["352x352"], flim + ["4x4"]),
        ("correlation", correlation + ["900us"], correlation + ["10ns"]),
        ("lifetime", lifetime + ["2.4ms"], lifetime + ["100ns"]),
    ]
    outputs = [
        ("text", []),
        ("json", ["--json"]),
        ("csv and plot", ["--csv", files + ".csv", "--plot", files + ".svg"]),
    ]
    failures = []
    for name, big, tiny in measurements:
        for output, extra in outputs:
            common = ["--from", rec, "--memory-limit", "64MiB"] + extra
            peaks = []
            for args in (big, tiny):
                code, err, peak = run(tdc, args + common, files + ".out")
                if code != 0:
                    failures.append(f"{name} ({output}) {' '.join(args)}: exit {code}: {err}")
                peaks.append(peak)
            over = peaks[0] - peaks[1]
            print(f"{name} ({output}): peak {peaks[0] / 2**20:.1f} MiB, "
                  f"{over / 2**20:.1f} MiB over the tiny one's; limit {LIMIT / 2**20:.0f} MiB")
            if over > LIMIT:
                failures.append(f"{name} ({output}): {over / 2**20:.1f} MiB more than the tiny "
                                f"measurement, beyond the limit of {LIMIT / 2**20:.0f} MiB")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
