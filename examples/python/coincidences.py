#!/usr/bin/env python3
"""Coincidences from time tags: how many events of channel 1 have a partner on channel 2
within a window, counted in numpy on the tag batches as they arrive.

In the virtual instrument channel 2 fires 5 ns after 30 % of channel 1's events, so with a
window around 5 ns about 30 % of channel 1 is coincident, and almost nothing by chance.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/coincidences.py --time 1
"""
import argparse

import numpy as np

import tdc


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--time", type=float, default=1.0, help="acquisition time, s")
    p.add_argument("--delay", type=float, default=5e-9, help="expected delay of channel 2, s")
    p.add_argument("--window", type=float, default=1e-9, help="coincidence window (+-), s")
    args = p.parse_args()

    singles = {1: 0, 2: 0}
    coincident = 0
    carry = np.empty(0)  # channel-2 times near the end of a batch, for the next one
    with tdc.open(sim="current") as inst:
        with inst.timetagger().stream(channels=[1, 2], duration=args.time) as tags:
            for batch in tags:
                t1 = batch.seconds[batch["channel"] == 1]
                t2 = np.concatenate([carry, batch.seconds[batch["channel"] == 2]])
                singles[1] += len(t1)
                singles[2] += int(np.count_nonzero(batch["channel"] == 2))
                # A channel-1 event at t matches channel 2 in [t + delay - w, t + delay + w].
                coincident += tdc.coincidences(t1 + args.delay, t2, args.window)
                if len(batch):
                    carry = t2[t2 > batch.seconds[-1] - args.delay - args.window]
    # Chance coincidences: rate1 * rate2 * 2 window * time.
    chance = singles[1] * singles[2] * 2 * args.window / args.time
    print(f"channel 1: {singles[1]} events, channel 2: {singles[2]} events in {args.time} s")
    print(f"coincidences within {args.window * 1e9:g} ns of {args.delay * 1e9:g} ns: "
          f"{coincident} ({coincident / max(singles[1], 1):.1%} of channel 1; "
          f"{chance:.1f} expected by chance)")


if __name__ == "__main__":
    main()
