#!/usr/bin/env python3
"""Count-rate monitor: events per second of every channel, one line per integration.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/count_rate.py --blocks 5
    PYTHONPATH=build/python /usr/bin/python3 examples/python/count_rate.py --serial ABC123   # hardware
"""
import argparse
import queue

import tdc


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sim", default="current", help="virtual instrument (default: current)")
    p.add_argument("--serial", help="open this instrument instead of a virtual one")
    p.add_argument("--time", type=float, default=0.1, help="integration time, s")
    p.add_argument("--blocks", type=int, default=0, help="stop after so many lines (0: Ctrl-C)")
    args = p.parse_args()

    opened = tdc.open(serial=args.serial) if args.serial else tdc.open(sim=args.sim)
    with opened as inst:
        counter = inst.counter()
        blocks = queue.Queue()
        # The counter calls back on its own thread after every integration.
        counter.start(lambda counts, seconds: blocks.put((counts, seconds)), time=args.time)
        print(" ".join(f"{'CH' + str(c):>10}" for c in range(counter.channel_count)))
        try:
            n = 0
            while args.blocks == 0 or n < args.blocks:
                counts, seconds = blocks.get(timeout=10)
                print(" ".join(f"{c / seconds:>10.4g}" for c in counts))
                n += 1
        except KeyboardInterrupt:
            pass
        finally:
            counter.stop()


if __name__ == "__main__":
    main()
