#!/usr/bin/env python3
"""tdc.measure.Correlation on a recording against the C++ measurement, in the same run.

A recording like the virtual instrument's default signals (SYNC at 1 MHz on channel 0, channel 1
at 100 kHz, channel 2 firing 5 ns after 30 % of channel 1's events, channels 3 and 7 at 50 and
80 kHz) is written once; then, several rounds, one after the other on the same file:
  C++:    Recording -> TagStream -> Correlation(1, 2, +-10 ns, 12 ps bins), all in C++;
  Python: measure.TagStream.replay(file) with measure.Correlation, run() and data().
Reports tags per second of each (median of the rounds) and their ratio (Python / C++; the goal
is at least 0.8). Both check the same histogram. Run by hand:

    PYTHONPATH=build/python /usr/bin/python3 bindings/python/bench/measure_correlation.py --seconds 4
"""
import argparse
import os
import tempfile
import time

import numpy as np

from tdc import _tdc, measure

UNIT = 4000e-12 / 1024  # 4 ns clock, 10 fine bits
RANGE, WIDTH = 10e-9, 10e-12  # asked for; both sides use them rounded to whole units and bins


def write_recording(path, seconds, seed=1):
    rng = np.random.default_rng(seed)
    span = int(seconds / UNIT)

    def poisson(rate):
        n = rng.poisson(rate * seconds)
        return np.sort(rng.integers(0, span, n, dtype=np.int64))

    t1 = poisson(1e5)
    parts = [
        (0, np.arange(0, span, int(1e-6 / UNIT), dtype=np.int64)),
        (1, t1),
        (2, t1[rng.random(len(t1)) < 0.3] + int(round(5e-9 / UNIT))),
        (3, poisson(5e4)),
        (7, poisson(8e4)),
    ]
    t = np.concatenate([p[1] for p in parts]).astype("<u8")
    ch = np.concatenate([np.full(len(p[1]), p[0], "u1") for p in parts])
    order = np.argsort(t, kind="stable")
    header = np.array([0x69B58C9FF09A8CE2, 10, 1700000000000, 0, 4000000, 0, 10, 8, 0,
                       2**64 - 1], dtype="<u8")
    rec = np.zeros(len(t), dtype=np.dtype([("b", "u1"), ("t", "<u8")]))
    rec["b"], rec["t"] = ch[order] | 0x80, t[order]
    with open(path, "wb") as f:
        f.write(header.tobytes())
        f.write(rec.tobytes())
    return len(t)


def python_path(path, span, width):
    start = time.perf_counter()
    stream = measure.TagStream.replay(path, reorder_window=0)
    corr = measure.Correlation(stream, 1, 2, range=span, bin_width=width)
    stream.run()
    total = int(corr.data().counts.sum())
    return time.perf_counter() - start, total


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=4.0, help="tag time of the recording, s")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.ttm")
        tags = write_recording(path, args.seconds)
        # The width and range both measurements use: whole time units, whole bins.
        width = round(WIDTH / UNIT) * UNIT
        span = int(np.ceil(RANGE / width)) * width
        cpp, py = [], []
        for _ in range(args.rounds):
            n, elapsed, total_cpp = _tdc._measure._bench_correlation_cpp([path], 1, 2, span,
                                                                         width)
            assert n == tags
            cpp.append(n / elapsed)
            elapsed, total_py = python_path(path, span, width)
            assert total_py == total_cpp > 0, (total_py, total_cpp)
            py.append(tags / elapsed)
    c, n = np.median(cpp), np.median(py)
    print(f"recording: {tags} tags; Correlation(1, 2, +-{span * 1e9:g} ns, "
          f"{width * 1e12:g} ps bins)")
    print(f"C++ measurement:    {c / 1e6:8.2f} Mtags/s (median of {args.rounds})")
    print(f"Python Correlation: {n / 1e6:8.2f} Mtags/s")
    print(f"ratio Python / C++: {n / c:8.3f}")


if __name__ == "__main__":
    main()
