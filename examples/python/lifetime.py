#!/usr/bin/env python3
"""Lifetime histogram: start-stop times from the SYNC channel (the excitation pulses) to a
detector channel, an exponential decay fitted to the falling side, and the figure as a PNG.

On the virtual instrument channel 4 fires 20 ns after 10 % of the SYNC pulses with a Gaussian
jitter of 100 ps and no decay of its own, so the fitted decay constant is that of the jitter's
tail (about 0.1 ns); with a fluorescent sample it is the sample's lifetime.

    PYTHONPATH=build/python python3 examples/python/lifetime.py --png lifetime.png
"""
import argparse

import numpy as np

import tdc


def fit_exponential(t, counts):
    """Fits counts = A exp(-t / tau) + B on the falling side of the peak by linear least
    squares on the logarithm; returns (tau, A, B)."""
    peak = int(np.argmax(counts))
    background = float(np.median(counts[-max(len(counts) // 10, 1):]))
    tail = slice(peak, len(counts))
    y = counts[tail].astype(float) - background
    x = t[tail]
    keep = y > max(1.0, 0.02 * y.max())
    slope, intercept = np.polyfit(x[keep], np.log(y[keep]), 1, w=np.sqrt(y[keep]))
    return -1.0 / slope, float(np.exp(intercept)), background


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--time", type=float, default=1.0, help="acquisition time, s")
    p.add_argument("--png", default="lifetime.png", help="where the figure goes")
    args = p.parse_args()

    with tdc.open(sim="current") as inst:
        h = inst.histogrammer()
        # Channel 4 follows the SYNC (channel 0) by 20 ns with a spread of 100 ps.
        h.configure(ref=0, meas=4, start=0, stop=40e-9, bin_width=50e-12)
        counts, edges = h.acquire(time=args.time)
    centres = (edges[:-1] + edges[1:]) / 2
    tau, amplitude, background = fit_exponential(centres, counts)
    peak = centres[np.argmax(counts)]
    print(f"{counts.sum()} events in {len(counts)} bins of {edges[1] - edges[0]:.3g} s")
    print(f"peak at {peak * 1e9:.3f} ns, decay constant {tau * 1e12:.1f} ps")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.semilogy(centres * 1e9, np.maximum(counts, 0.5), drawstyle="steps-mid", label="measured")
    t = centres[centres >= peak]
    fit = amplitude * np.exp(-t / tau) + background
    ax.semilogy(t[fit >= 0.5] * 1e9, fit[fit >= 0.5], label=f"fit, tau = {tau * 1e12:.0f} ps")
    ax.set_xlim((peak - 1e-9) * 1e9, (peak + 2e-9) * 1e9)
    ax.set_ylim(bottom=0.5)
    ax.set_xlabel("time after SYNC (ns)")
    ax.set_ylabel("events per bin")
    ax.legend()
    fig.tight_layout()
    fig.savefig(args.png, dpi=100)
    print(f"figure: {args.png}")


if __name__ == "__main__":
    main()
