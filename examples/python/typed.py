#!/usr/bin/env python3
"""A tour of the tdc package with type annotations: mypy --strict checks it against the
package's stubs, and it runs on the virtual instrument.

    python3 examples/python/typed.py
"""
from typing import Dict, List, Tuple

import numpy as np
import numpy.typing as npt

import tdc


def channel_summary(inst: tdc.Instrument) -> List[Tuple[int, tdc.Edge, float]]:
    """(channel, active edge, dead time in seconds) of every input channel."""
    return [(ch.channel, ch.edge, ch.dead_time("rising")) for ch in inst.channels]


def lifetime(inst: tdc.Instrument, seconds: float) -> Tuple[npt.NDArray[np.uint64], float]:
    """A start-stop histogram of channel 2 against channel 1; returns counts and bin width."""
    h: tdc.Histogrammer = inst.histogrammer()
    h.configure(ref=1, meas=(2, tdc.Edge.RISING), start=0.0, stop=20e-9, bin_width=62.5e-12)
    start, width, stop = h.bounds
    hist: tdc.Histogram = h.acquire(time=seconds)
    assert len(hist.edges) == len(hist.counts) + 1 and stop > start
    return hist.counts, width


def windows(inst: tdc.Instrument, count: int) -> List[int]:
    """Events of each window of `count` 20 ms windows, delivered to a callback."""
    events: List[int] = []

    def on_window(w: tdc.HistogramWindow) -> None:
        if not w.last:
            events.append(int(w.counts.sum()))

    h = inst.histogrammer()
    h.gate = None
    used = h.start(on_window, window=20e-3, windows=count)
    assert used is not None and h.wait(timeout=30.0)
    return events


def published(inst: tdc.Instrument, seconds: float) -> int:
    """Tags published for `seconds` and received by a subscriber in the same process."""
    with tdc.Publisher("tcp://127.0.0.1:*") as pub, tdc.Subscriber(pub.endpoint,
                                                                   timeout=30.0) as sub:
        pub.wait_for_subscribers(1, timeout=30.0)
        pub.publish_timetags(inst.timetagger(), seconds, channels=[1])
        return sum(len(item) for item in sub if isinstance(item, tdc.TagBatch))


def tags(inst: tdc.Instrument, seconds: float) -> Dict[int, int]:
    """Tags per channel over `seconds`, from a stream of raw (integer) batches."""
    per_channel: Dict[int, int] = {}
    tagger: tdc.TimeTagger = inst.timetagger()
    with tagger.stream(channels=[1, 2], duration=seconds, unit="raw") as stream:
        for batch in stream:
            channels: npt.NDArray[np.uint8] = batch["channel"]
            for ch, n in zip(*np.unique(channels, return_counts=True)):
                per_channel[int(ch)] = per_channel.get(int(ch), 0) + int(n)
    return per_channel


def hardware(inst: tdc.Instrument) -> str:
    """The pulse generator at 1 MHz for a moment, a DAC output, a rail and the clocks."""
    pulses: tdc.PulseGenerator = inst.pulse_generator()
    frequency, duty = pulses.set_frequency([0, 1], 1e6, duty=0.25)
    pulses.stop([0, 1])
    dac: tdc.DAC = inst.dacs[-1]
    low, high = dac.range
    volts: float = dac.set_voltage(0, low + 100 * dac.lsb)
    rails = [r["output_voltage_v"] for p in inst.power_controllers for r in p.read()]
    clocks = [o.status()["locked"] for o in inst.oscillators]
    updater = inst.updater
    flash = updater.flash_size if updater is not None else None
    return (f"pulses {frequency:g} Hz duty {duty:g}; {dac.model} output 0 at {volts:.4f} V; "
            f"rails {rails}; clocks locked {clocks}; flash {flash} bytes")


def main() -> None:
    print("tdc", tdc.version(), "- presets:", ", ".join(tdc.sim.presets()))
    try:
        with tdc.open(sim="current") as inst:
            counts: npt.NDArray[np.uint32] = inst.counts(time=0.05)
            print("counts over 50 ms:", counts.tolist())
            print("channels:", channel_summary(inst)[:3], "...")
            lsb: float = inst.tdc.lsb
            print(f"time unit {lsb * 1e12:.3f} ps")
            hist, width = lifetime(inst, 0.05)
            print(f"histogram: {int(hist.sum())} events in bins of {width * 1e12:.0f} ps")
            print("tags in 50 ms:", tags(inst, 0.05))
            print("events per 20 ms window:", windows(inst, 3))
            if hasattr(tdc, "Publisher"):
                print("tags published and received in 20 ms:", published(inst, 0.02))
            if inst.thresholds:
                th: tdc.Threshold = inst.threshold()
                low, high = th.range(1)
                print(f"threshold of channel 1: {th.voltage(1):.3f} V in [{low}, {high}] V")
                search: tdc.ThresholdSearch = th.search_async([1])
                search.cancel()
                print("threshold search cancelled:", search.done())
            print(hardware(inst))
    except tdc.Error as e:
        raise SystemExit(f"tdc: {e}")


if __name__ == "__main__":
    main()
