#!/usr/bin/env python3
"""tdc.distributed on 1 and 2 local worker processes against one pass, in the same run.

A recording like the virtual instrument's default signals (SYNC at 1 MHz on channel 0, channel 1
at 100 kHz, channel 2 firing 5 ns after 30 % of channel 1's events, channel 3 at random) of
`--tags` tags in `--files` files is written under `--dir` (default build/bench-distributed,
deleted at the end). Then, `--rounds` times each, alternately:
  one pass: measure.TagStream.replay(files) with the measurement, in this process;
  1 worker, 2 workers: tdc.distributed.run on a LocalCluster of that many processes (started
    before the timing, as a cluster is).
Reports tags per second of each (median of the rounds) and the ratios 2 workers / 1 worker and
1 worker / one pass, and checks that every result equals the one pass's (--check: that alone, the
exactness check of the large recording). Run by hand (a Release or RelWithDebInfo build):

    PYTHONPATH=build/python /usr/bin/python3 bindings/python/bench/distributed_scaling.py \\
        --tags 20000000 --rounds 3
"""
import argparse
import os
import shutil
import statistics
import sys
import time
import warnings

import numpy as np

import tdc  # noqa: F401 - the package first, for its error when numpy or the build is missing
from tdc import distributed as tdist
from tdc import measure

UNIT = 4000e-12 / 1024  # 4 ns clock, 10 fine bits
HEADER = np.array([0x69B58C9FF09A8CE2, 10, 1700000000000, 0, 4000000, 0, 10, 8, 0, 2**64 - 1],
                  dtype="<u8")


def write_recording(directory, tags, files, slices, seed=1):
    """About `tags` tags in `files` files, generated file by file (memory stays flat), from 0
    to files x span - 1 ticks; at every boundary of `slices` slices, tags on it and pairs
    across it."""
    rng = np.random.default_rng(seed)
    rate = 1e6 + 1e5 + 3e4 + 5e4  # tags per second of all channels
    seconds = tags / rate / files
    span = int(seconds / UNIT)
    last = files * span - 1
    edges = np.array([lo for lo, _ in tdist.slice_bounds(0, last, slices)[1:]], np.int64)
    placed = [(d, c) for d, c in ((0, 0), (0, 1), (0, 2), (0, 3), (-1, 1), (-1, 2), (-3, 0),
                                  (2, 2), (-1200, 1), (1200, 2))]
    paths = []
    for i in range(files):
        base = i * span

        def poisson(r):
            n = rng.poisson(r * seconds)
            return np.sort(rng.integers(base, base + span, n, dtype=np.int64))

        t1 = poisson(1e5)
        t2 = t1[rng.random(len(t1)) < 0.3] + int(round(5e-9 / UNIT))
        parts = [(0, np.arange(base, base + span, int(1e-6 / UNIT), dtype=np.int64)), (1, t1),
                 (2, t2[t2 < base + span]), (3, poisson(5e4))]
        for d, c in placed:
            at = edges + d
            parts.append((c, at[(at >= base) & (at < base + span)]))
        if i == files - 1:
            parts.append((3, np.array([last], np.int64)))
        t = np.concatenate([p[1] for p in parts]).astype("<u8")
        ch = np.concatenate([np.full(len(p[1]), p[0], "u1") for p in parts])
        order = np.argsort(t, kind="stable")
        header = HEADER.copy()
        header[3] = i
        rec = np.zeros(len(t), dtype=np.dtype([("b", "u1"), ("t", "<u8")]))
        rec["b"], rec["t"] = ch[order] | 0x80, t[order]
        path = os.path.join(directory, f"run_{i:03d}.ttm")
        with open(path, "wb") as f:
            f.write(header.tobytes())
            f.write(rec.tobytes())
        paths.append(path)
    return os.path.join(directory, "run_{:03d}.ttm")


MEASUREMENTS = {
    "correlation": (measure.Correlation, (), {"a": 1, "b": 2, "range": 10e-9,
                                              "bin_width": 4 * UNIT}),
    "countrate": (measure.CountRate, ([0, 1, 2, 3],), {}),
    "counttrace": (measure.CountTrace, ([0, 1, 2],), {"bin_width": 1e-3, "bins": 100_000}),
    "coincidences": (measure.Coincidences, (), {"groups": [(1, 2), (0, 1, 2)],
                                                "window": 8e-9}),
    "lifetime": (measure.StartStop, (0, 1), {"bin_width": 4 * UNIT, "range": 1e-6}),
    "logstartstop": (measure.LogStartStop, (0, 2), {"first": 1e-9, "last": 1e-6, "bins": 60}),
    "logcorrelation": (measure.LogCorrelation, (1, 2), {"first": 1e-9, "last": 1e-5,
                                                        "bins": 40}),
    "markers": (measure.MarkerCounts, ([1, 2], 0, 3), {"max_windows": 100_000}),
    "histogram2d": (measure.Histogram2D, (0, 1, 2), {"x_bin_width": 8 * UNIT, "x_bins": 128,
                                                     "y_bin_width": 8 * UNIT, "y_bins": 128}),
}


def one_pass(pattern, cls, args, kwargs):
    stream = measure.TagStream.replay(pattern)
    m = cls(stream, *args, **kwargs)
    stream.run()
    return m.data()


def same(a, b):
    for k, v in vars(b).items():
        if k.startswith("_"):
            continue
        w = getattr(a, k)
        if isinstance(v, np.ndarray):
            if not np.array_equal(w, v, equal_nan=v.dtype.kind == "f"):
                return False
        elif w != v:
            return False
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tags", type=float, default=2e7)
    p.add_argument("--files", type=int, default=8)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--slices", type=int, default=16,
                   help="slices of the recording (tags are placed on their boundaries)")
    p.add_argument("--dir", default=os.path.join("build", "bench-distributed"))
    p.add_argument("--measurement", choices=sorted(MEASUREMENTS), default="correlation")
    p.add_argument("--check", action="store_true",
                   help="only check every measurement against one pass on 2 workers (exit 1 "
                        "when one differs)")
    o = p.parse_args()
    from distributed import Client, LocalCluster

    # The files written here end without the final header of a finished acquisition.
    warnings.filterwarnings("ignore", ".*has no final header", RuntimeWarning)

    os.makedirs(o.dir, exist_ok=True)
    try:
        pattern = write_recording(o.dir, int(o.tags), o.files, o.slices)
        count = tdc.Recording(pattern).count
        print(f"recording: {count} tags in {o.files} files under {o.dir}", flush=True)
        clusters = {n: LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                    dashboard_address=":0") for n in (1, 2)}
        clients = {n: Client(c) for n, c in clusters.items()}
        if o.check:
            bad = []
            for name, (cls, args, kwargs) in MEASUREMENTS.items():
                t = time.perf_counter()
                want = one_pass(pattern, cls, args, kwargs)
                t1 = time.perf_counter()
                got = tdist.run(pattern, cls, *args, client=clients[2], slices=o.slices,
                                **kwargs)
                t2 = time.perf_counter()
                print(f"{name}: {'equal' if same(got, want) else 'DIFFERENT'} "
                      f"({o.slices} slices on 2 workers {t2 - t1:.1f} s, one pass "
                      f"{t1 - t:.1f} s)", flush=True)
                if not same(got, want):
                    bad.append(name)
            return 1 if bad else 0
        cls, args, kwargs = MEASUREMENTS[o.measurement]
        want = one_pass(pattern, cls, args, kwargs)  # also warms the page cache
        for n in (1, 2):  # the workers import the package once
            tdist.run(pattern, cls, *args, client=clients[n], slices=o.slices, **kwargs)
        times = {"one pass": [], "1 worker": [], "2 workers": []}
        for _ in range(o.rounds):
            t = time.perf_counter()
            one_pass(pattern, cls, args, kwargs)
            times["one pass"].append(time.perf_counter() - t)
            for n in (1, 2):
                t = time.perf_counter()
                got = tdist.run(pattern, cls, *args, client=clients[n], slices=o.slices, **kwargs)
                times[f"{n} worker{'s' if n > 1 else ''}"].append(time.perf_counter() - t)
                if not same(got, want):
                    print(f"{n} workers: the result differs from one pass", file=sys.stderr)
                    return 1
        med = {k: statistics.median(v) for k, v in times.items()}
        for k, v in med.items():
            print(f"{k:10s} {count / v / 1e6:7.1f} M tags/s  (median of {o.rounds}: {v:.2f} s; "
                  f"{min(times[k]):.2f}-{max(times[k]):.2f} s)")
        print(f"2 workers / 1 worker: {med['1 worker'] / med['2 workers']:.2f}x; "
              f"1 worker / one pass: {med['one pass'] / med['1 worker']:.2f}; "
              f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        return 0
    finally:
        for c in locals().get("clients", {}).values():
            c.close()
        for c in locals().get("clusters", {}).values():
            c.close()
        shutil.rmtree(o.dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
