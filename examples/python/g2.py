#!/usr/bin/env python3
"""g(2) of a single-photon source: the cross-correlation of the two detectors behind a beam
splitter, from time tags, normalised by the singles rates. A single emitter never sends two
photons at once, so g(2) dips below 1 at zero delay (antibunching); thermal light shows a peak
of 2 there instead (--sim thermal).

The virtual instrument's `antibunching` preset has the source on channels 1 and 2 with
g(2)(0) = 0.1, recovering within 10 ns. What a measurement shows at zero delay is a little
higher: a bin averages g(2) over its width, where the dip has begun to recover, and the counts
in it are Poisson counts. The example prints the value the bins beside zero should give and the
statistical uncertainty of the measured one.

The default bin width and range are whole multiples of the time tags' unit (3.90625 ps): the
library takes them as they are (another width is rounded, with a RoundingWarning).

    PYTHONPATH=build/python /usr/bin/python3 examples/python/g2.py --time 2
"""
import argparse

import numpy as np

import tdc
from tdc import measure


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--time", type=float, default=2.0, help="acquisition time, s")
    p.add_argument("--sim", default="antibunching", help="preset: antibunching or thermal")
    p.add_argument("--range", type=float, default=50e-9, help="delays shown (+-), s")
    p.add_argument("--bin", type=float, default=500e-12,
                   help="bin width, s (rounded to whole time units)")
    p.add_argument("--png", default=None, help="figure of g(2) as a PNG")
    args = p.parse_args()

    with tdc.open(sim=args.sim) as inst:
        stream = measure.TagStream.live(inst, channels=[1, 2])
        # Every pair within the range, t(2) - t(1), counted in C++ as the tags arrive.
        corr = measure.Correlation(stream, 1, 2, range=args.range, bin_width=args.bin)
        stream.run(time=args.time)
    d = corr.data()
    # g(2): the counts over the accidentals per bin that the singles rates give (1 for
    # uncorrelated light).
    g2, centres = d.g2, d.times
    zero = np.abs(centres) < corr.bin_width  # 0 lies on a bin edge: the two bins beside it
    n1, n2, duration = d.counts_a, d.counts_b, d.duration_s
    light = tdc.sim.preset(args.sim)["signals"]["lights"][0]
    configured, recovery = light["g2_zero"], light["time_ps"] * 1e-12
    # What the bins beside zero average for g(2)(t) = 1 - (1 - g(2)(0)) exp(-|t| / recovery):
    # the dip over a bin width w. The measured value scatters around it by the Poisson error of
    # the pairs counted there.
    w = corr.bin_width
    expected = 1 + (configured - 1) * recovery / w * (1 - np.exp(-w / recovery))
    pairs = d.counts[zero].sum()
    measured = g2[zero].mean()
    error = measured / np.sqrt(pairs) if pairs > 0 else float("nan")
    print(f"channel 1: {n1} tags, channel 2: {n2} tags in {duration:.3g} s")
    print(f"g(2)(0) = {measured:.3f} +- {error:.3f} from {pairs} pairs (configured "
          f"{configured:g}; bins of {w * 1e12:g} ps average the dip to {expected:.3f}); "
          f"g(2) at +-{args.range * 1e9:g} ns: {g2[0]:.3f}, {g2[-1]:.3f}")

    if args.png:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(7, 4))
        ax.plot(centres * 1e9, g2, drawstyle="steps-mid")
        ax.axhline(1, color="grey", lw=0.5)
        ax.set_xlabel("t(ch 2) - t(ch 1) (ns)")
        ax.set_ylabel("g(2)")
        fig.tight_layout()
        fig.savefig(args.png, dpi=100)
        print(f"figure: {args.png}")


if __name__ == "__main__":
    main()
