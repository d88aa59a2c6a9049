#!/usr/bin/env python3
"""Time tags into numpy against the C++ callback path, on the same virtual instrument.

Both paths run the same acquisition (every channel, SYNC reconstruction on) for the same time,
one after the other, several rounds; the C++ path only counts the tags in a C++ callback, the
numpy path iterates TagStream batches and touches every array. Reports tags per second of each
and their ratio (numpy / C++; the goal is at least 0.5). Run by hand:

    PYTHONPATH=build/python /usr/bin/python3 bindings/python/bench/timetag_rate.py --time 2 --scale 4
"""
import argparse
import time

import numpy as np

import tdc
from tdc import _tdc


def numpy_path(ttm, seconds):
    start = time.monotonic()
    tags = 0
    checksum = 0
    with ttm.stream(duration=seconds) as stream:
        for batch in stream:
            tags += len(batch)
            checksum += int(np.count_nonzero(batch["channel"] == 1))
    return tags, time.monotonic() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--time", type=float, default=2.0, help="seconds per run")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--scale", type=float, default=1.0,
                   help="virtual instrument time scale (simulated s per real s)")
    args = p.parse_args()
    with tdc.open(sim="current", time_scale=args.scale) as inst:
        ttm = inst.timetagger()
        cpp, py = [], []
        for _ in range(args.rounds):
            n, t = _tdc._count_tags_cpp(ttm, args.time)
            cpp.append(n / t)
            n, t = numpy_path(ttm, args.time)
            py.append(n / t)
    c, n = np.median(cpp), np.median(py)
    print(f"C++ callback path: {c / 1e6:8.3f} Mtags/s (median of {args.rounds})")
    print(f"numpy batches:     {n / 1e6:8.3f} Mtags/s")
    print(f"ratio numpy / C++: {n / c:8.3f}")


if __name__ == "__main__":
    main()
