#!/usr/bin/env python3
"""A measurement of your own in Python at compiled speed: a start-stop histogram whose loop over
the tags is a Numba kernel, run live on the virtual instrument beside the built-in StartStop.

    PYTHONPATH=build/python /usr/bin/python3 docs/guide/custom_histogram.py

The guide (docs/guide/custom-measurements.md) shows this file; the tests run it.
"""
import sys

import numba
import numpy as np

from tdc import measure

# [kernel]

@numba.njit(nogil=True)
def fill_start_stop(counts, channel, time, start_channel, stop_channel, width, waiting_since):
    """Adds the batch to `counts`: a start waits for the first stop after it (a newer start
    replaces it), and the delay lands in bin delay // width when it is in range. Times are
    whole time units (int64). `waiting_since` is the time of the start still waiting (-1:
    none) at the end of the previous batch; returns the same at the end of this one."""
    bins = counts.shape[0]
    for i in range(channel.shape[0]):
        c = channel[i]
        if c == start_channel:
            waiting_since = time[i]
        elif c == stop_channel and waiting_since >= 0:
            k = (time[i] - waiting_since) // width
            if k < bins:
                counts[k] += np.uint64(1)
            waiting_since = -1
    return waiting_since
# [kernel]


# [measurement]
class StartStopHistogram(measure.Custom):
    """Start-stop histogram of `bins` bins of `width` time units (stream.unit seconds each)."""

    def __init__(self, stream, start_channel, stop_channel, width, bins):
        super().__init__(stream)  # the measurement attaches once __init__ returned
        self.start_channel, self.stop_channel = int(start_channel), int(stop_channel)
        self.width = int(width)
        self.counts = np.zeros(int(bins), np.uint64)
        self.waiting_since = -1  # a start waiting for its stop, kept from batch to batch

    def process(self, channel, edge, time):
        self.waiting_since = fill_start_stop(self.counts, channel, time, self.start_channel,
                                             self.stop_channel, self.width, self.waiting_since)

    def result(self):
        return self.counts

    def merge(self, other):
        # Slices are measured apart: a start waiting at the end of one slice is not paired
        # with a stop in the next.
        self.counts += other.counts
# [measurement]


def main():
    import tdc

    # [run]
    with tdc.open(sim="current") as inst:
        stream = measure.TagStream.live(inst, channels=[0, 1])
        width = 32  # time units
        mine = StartStopHistogram(stream, 0, 1, width=width, bins=8192)
        builtin = measure.StartStop(stream, 0, 1, bin_width=width * stream.unit, bins=8192,
                                    mode="single")
        stream.run(time=0.2)
        counts = mine.result()
        print(f"{int(counts.sum())} stops in range; lost: {mine.losses.tags} tags")
        assert np.array_equal(counts, builtin.data().counts)
    # [run]
    return 0


if __name__ == "__main__":
    sys.exit(main())
