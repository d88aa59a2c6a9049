#!/usr/bin/env python3
"""Tutorial: from a first count to a lifetime histogram, on the virtual instrument.

Every step of the Python tutorial page (docs/tutorials/python.md) is here and runs as a test;
the figures it writes (--out FOLDER) are the ones the page shows.

    PYTHONPATH=build/python /usr/bin/python3 docs/tutorials/first_steps.py --out /tmp/tutorial
"""
import argparse
import os

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import tdc  # noqa: E402


def first_count():
    # [first-count]
    with tdc.open(sim="current") as inst:
        counts = inst.counts(time=0.1)  # events per channel in 100 ms, a numpy array
        print("events in 100 ms:", counts)
    # [first-count]
    assert counts[0] > 0
    return counts


def thresholds():
    # [thresholds]
    # Simulated time runs 50 times faster than the wall clock: the search is quick.
    with tdc.open(sim="current", time_scale=50) as inst:
        thr = inst.threshold()
        low, high = thr.range(1)
        print(f"channel 1 takes thresholds from {low:.3f} V to {high:.3f} V")
        thr.set_voltage([1, 3], 0.2)  # returns what the DAC was set to, per channel
        found = thr.auto_threshold([1, 3])  # between the noise and the pulses
        print("automatic thresholds:", {ch: round(v, 4) for ch, v in found.items()})
    # [thresholds]
    assert set(found) == {1, 3}
    return found


def lifetime_histogram(out):
    # [histogram]
    # The "lifetime" description: a 40 MHz laser's SYNC on channel 0 excites a sample whose
    # photons arrive on channel 1 with a decay of two components.
    with tdc.open(sim="lifetime") as inst:
        h = inst.histogrammer()
        h.configure(ref=0, meas=1, start=0, stop=16e-9, bin_width=31.25e-12)
        counts, edges = h.acquire(time=0.5)  # counts per bin and the bin edges in seconds
    print(f"lifetime histogram: {counts.sum()} events in {len(counts)} bins")
    fig, ax = plt.subplots(figsize=(6, 3.2))
    ax.step(edges[:-1] * 1e9, np.maximum(counts, 1), where="post", lw=0.8)
    ax.set_yscale("log")
    ax.set_xlabel("time after SYNC (ns)")
    ax.set_ylabel("events per bin")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "lifetime.svg"), metadata={"Date": None})
    # [histogram]
    assert counts.sum() > 0
    return counts


def time_tags(out):
    # [timetags]
    path = os.path.join(out, "run.ttm")
    with tdc.open(sim="current") as inst:
        # overwrite=True: the run of this page replaces its own earlier recording.
        summary = inst.timetagger().record(path, time=0.2, channels=[1, 2], overwrite=True)
    print(f"{summary['records']} tags in {summary['files']}")
    # Structured array: channel, edge, time (int64, exact, in units of tags.time_unit seconds);
    # tags.seconds gives the times in seconds.
    tags = tdc.read_timetags(path)
    t1 = tags.seconds[tags["channel"] == 1]
    t2 = tags.seconds[tags["channel"] == 2]
    # Channel 2 of the virtual instrument follows channel 1 by 5 ns in part of its pulses.
    pairs = tdc.coincidences(t1 + 5e-9, t2, 1e-9)
    print("pairs within 1 ns of 5 ns:", pairs)
    # [timetags]
    assert len(tags) == summary["records"] > 0
    assert pairs > 0, "the preset's pairs 5 ns apart were not found"
    return tags


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", default=".", help="folder for the figures and the recording")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    plt.rcParams["svg.hashsalt"] = "tdc"  # the same figure gives the same file
    first_count()
    thresholds()
    lifetime_histogram(args.out)
    time_tags(args.out)


if __name__ == "__main__":
    main()
