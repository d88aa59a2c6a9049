#!/usr/bin/env python3
"""Lifetime histogram: start-stop times from the SYNC channel (the excitation pulses) to a
detector channel, a two-component exponential decay fitted to the falling side, and the figure
as a PNG.

The virtual instrument's `lifetime` preset has a fluorescent sample on channel 1, excited by a
40 MHz laser whose SYNC is channel 0: a decay of two components (0.8 ns and 3.2 ns) after a
delay of 2 ns, seen through the detector's timing response. The fit starts half a nanosecond
past the peak, where the timing response no longer shapes the decay, and should recover both
decay constants; the configured values are printed beside them.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/lifetime.py --png lifetime.png
"""
import argparse

import numpy as np

import tdc


def model(p, t):
    a1, tau1, a2, tau2, b = p
    return a1 * np.exp(-t / tau1) + a2 * np.exp(-t / tau2) + b


def fit_two_exponentials(t, counts, tau_guess):
    """Poisson-weighted least squares (Levenberg-Marquardt) of
    counts = a1 exp(-t / tau1) + a2 exp(-t / tau2) + b; returns (a1, tau1, a2, tau2, b)."""
    y = counts.astype(float)
    b = float(np.median(y[-max(len(y) // 10, 1):]))
    p = np.array([max(y[0] - b, 1.0) / 2, tau_guess[0], max(y[0] - b, 1.0) / 2, tau_guess[1], b])
    lam = 1e-3

    def chi2(q):
        if q[1] <= 0 or q[3] <= 0:
            return np.inf
        return float(np.sum((y - model(q, t)) ** 2 * w))

    for _ in range(300):
        w = 1.0 / np.maximum(model(p, t), 1.0)
        a1, tau1, a2, tau2, _ = p
        e1, e2 = np.exp(-t / tau1), np.exp(-t / tau2)
        jac = np.stack([e1, a1 * e1 * t / tau1**2, e2, a2 * e2 * t / tau2**2, np.ones_like(t)], 1)
        r = y - model(p, t)
        normal = jac.T @ (jac * w[:, None])
        grad = jac.T @ (r * w)
        current = chi2(p)
        while lam < 1e12:
            step = np.linalg.solve(normal + lam * np.diag(np.diag(normal)), grad)
            if chi2(p + step) <= current:
                p = p + step
                lam = max(lam / 10, 1e-12)
                break
            lam *= 10
        else:
            break
        if np.all(np.abs(step) <= 1e-9 * np.abs(p) + 1e-15):
            break
    if p[1] > p[3]:
        p = p[[2, 3, 0, 1, 4]]
    return p


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--time", type=float, default=1.0, help="acquisition time, s")
    p.add_argument("--png", default="lifetime.png", help="where the figure goes")
    args = p.parse_args()

    truth = tdc.sim.preset("lifetime")["signals"]["decays"][0]
    with tdc.open(sim="lifetime") as inst:
        h = inst.histogrammer()
        h.configure(ref=0, meas=1, start=0, stop=16e-9, bin_width=31.25e-12)
        counts, edges = h.acquire(time=args.time)
    centres = (edges[:-1] + edges[1:]) / 2
    peak = centres[np.argmax(counts)]
    keep = (centres >= peak + 0.5e-9) & (centres <= centres[-1])
    t0 = centres[keep][0]
    a1, tau1, a2, tau2, background = fit_two_exponentials(centres[keep] - t0, counts[keep],
                                                          (0.5e-9, 3e-9))
    print(f"{counts.sum()} events in {len(counts)} bins of {edges[1] - edges[0]:.3g} s")
    print(f"peak at {peak * 1e9:.3f} ns (decay starts {truth['delay_ps'] / 1e3:g} ns after SYNC)")
    configured = sorted(c["tau_ps"] for c in truth["components"])
    for k, (tau, want) in enumerate(zip((tau1, tau2), configured), 1):
        print(f"component {k}: decay constant {tau * 1e12:.0f} ps (configured {want:g} ps)")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.semilogy(centres * 1e9, np.maximum(counts, 0.5), drawstyle="steps-mid", label="measured")
    t = centres[keep]
    ax.semilogy(t * 1e9, model((a1, tau1, a2, tau2, background), t - t0),
                label=f"fit: {tau1 * 1e12:.0f} ps and {tau2 * 1e12:.0f} ps")
    ax.set_ylim(bottom=0.5)
    ax.set_xlabel("time after SYNC (ns)")
    ax.set_ylabel("events per bin")
    ax.legend()
    fig.tight_layout()
    fig.savefig(args.png, dpi=100)
    print(f"figure: {args.png}")


if __name__ == "__main__":
    main()
