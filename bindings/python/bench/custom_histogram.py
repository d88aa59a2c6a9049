#!/usr/bin/env python3
"""A measurement written in Python with a Numba kernel (the guide's StartStopHistogram,
docs/guide/custom_histogram.py) against the same histogram in C++ (the built-in StartStop,
single mode, the same bins), in the same run, on the same recording.

The recording is measure_correlation.py's (SYNC at 1 MHz on channel 0, channel 1 at 100 kHz,
...); the histogram is channel 0 -> channel 1, 8192 bins of 32 time units. Several rounds, one
after the other:
  C++:    measure.TagStream.replay(file) with measure.StartStop(..., mode="single");
  Python: measure.TagStream.replay(file) with the StartStopHistogram (Custom + Numba);
  C++ in memory: the recording's tags in memory pushed into a TagStream with StartStop, 64 Ki
          tags a batch, all in C++;
  kernel: the Numba kernel alone over the same tags as numpy arrays, 64 Ki tags a call.
Every histogram is checked equal to the first. Reports tags per second of each (median of the
rounds) and the ratios. Run by hand (the package built as RelWithDebInfo or Release):

    PYTHONPATH=build/python /usr/bin/python3 bindings/python/bench/custom_histogram.py --seconds 10
"""
import argparse
import importlib.util
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

from measure_correlation import write_recording
from tdc import _tdc, measure

GUIDE = pathlib.Path(__file__).resolve().parents[3] / "docs" / "guide" / "custom_histogram.py"
WIDTH, BINS = 32, 8192


def load_example():
    found = importlib.util.spec_from_file_location("custom_histogram", GUIDE)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    return module


def replay(path, make):
    start = time.perf_counter()
    stream = measure.TagStream.replay(path, reorder_window=0)
    m = make(stream)
    stream.run()
    elapsed = time.perf_counter() - start
    counts = m.result() if isinstance(m, measure.Custom) else m.data().counts
    return elapsed, counts


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0, help="tag time of the recording, s")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    example = load_example()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bench.ttm")
        tags = write_recording(path, args.seconds)
        rec = measure.TagStream.replay(path, reorder_window=0)
        everything = measure.Tags(rec, capacity=tags)
        rec.run()
        arrays = everything.data()
        channel, times = arrays.channel, arrays.time.astype(np.int64)
        unit = rec.unit

        def builtin(stream):
            return measure.StartStop(stream, 0, 1, bin_width=WIDTH * unit, bins=BINS,
                                     mode="single")

        def custom(stream):
            return example.StartStopHistogram(stream, 0, 1, width=WIDTH, bins=BINS)

        # Numba compiles on the first call: once before timing.
        example.fill_start_stop(np.zeros(BINS, np.uint64), channel[:10], times[:10], 0, 1,
                                WIDTH, -1)
        cpp, py, kernel, cpp_memory = [], [], [], []
        for _ in range(args.rounds):
            elapsed, expected = replay(path, builtin)
            cpp.append(tags / elapsed)
            elapsed, counts = replay(path, custom)
            py.append(tags / elapsed)
            assert np.array_equal(counts, expected) and expected.sum() > 0
            hist, waiting, chunk = np.zeros(BINS, np.uint64), -1, 1 << 16
            start = time.perf_counter()
            for i in range(0, tags, chunk):
                waiting = example.fill_start_stop(hist, channel[i:i + chunk],
                                                  times[i:i + chunk], 0, 1, WIDTH, waiting)
            kernel.append(tags / (time.perf_counter() - start))
            assert np.array_equal(hist, expected)
            elapsed, counts = _tdc._measure._bench_start_stop_cpp(channel, times, unit, 0, 1,
                                                                  WIDTH, BINS, chunk)
            cpp_memory.append(tags / elapsed)
            assert np.array_equal(counts, expected)
    c, n, k = np.median(cpp), np.median(py), np.median(kernel)
    m = np.median(cpp_memory)
    print(f"recording: {tags} tags; start-stop 0 -> 1, {BINS} bins of {WIDTH} time units")
    print(f"C++ StartStop (replay):        {c / 1e6:8.2f} Mtags/s (median of {args.rounds})")
    print(f"Python Custom + Numba (replay): {n / 1e6:8.2f} Mtags/s")
    print(f"Numba kernel alone (arrays):    {k / 1e6:8.2f} Mtags/s")
    print(f"C++ StartStop (in memory):      {m / 1e6:8.2f} Mtags/s")
    print(f"ratio Custom / C++ (replay):    {n / c:8.3f}")
    print(f"ratio kernel / C++ (in memory): {k / m:8.3f}")


if __name__ == "__main__":
    main()
