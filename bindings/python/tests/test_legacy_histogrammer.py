"""The previous generation's histogrammer on the legacy virtual instrument."""

import _thread
import threading
import warnings

import numpy as np
import pytest

import tdc

# The legacy preset: channel 1 at 50 kHz; channel 2 follows it by 10 ns in half of the cases.
RATE_1 = 50e3
PAIR_DELAY = 10e-9


@pytest.fixture(scope="module")
def legacy():
    with tdc.open(sim="legacy") as inst:
        yield inst


@pytest.fixture
def old(legacy):
    h = legacy.legacy_histogrammer()
    h.configure(ref=1, meas=(2, "rising"), start=0, range=40e-9)
    return h


def test_the_instrument_lists_it(legacy):
    found = legacy.legacy_histogrammers
    assert len(found) == 1 and isinstance(found[0], tdc.LegacyHistogrammer)
    with pytest.raises(IndexError, match="1 legacy histogrammer"):
        legacy.legacy_histogrammer(1)
    with tdc.open(sim="current") as current:
        assert current.legacy_histogrammers == []


def test_acquire_peaks_at_the_pair_delay(old):
    start, width, stop = old.bounds
    assert start == 0 and stop >= 40e-9 and old.bins * width == pytest.approx(stop)
    assert old.ref == (1, tdc.Edge.RISING) and old.meas == (2, tdc.Edge.RISING)
    result = old.acquire(time=0.1)
    counts, edges = result
    assert counts.dtype == np.uint64 and len(edges) - 1 == len(counts) == old.bins
    assert result.time == pytest.approx(0.1)
    assert abs(edges[np.argmax(counts)] - PAIR_DELAY) <= 2 * width + 200e-12
    expected = 0.5 * RATE_1 * 0.1  # half of channel 1's events have a partner
    assert abs(int(counts.sum()) - expected) <= 5 * np.sqrt(expected)
    assert not old.running and old.dropped == 0
    assert "LegacyHistogrammer" in repr(old) and "bins of" in repr(old)


def test_configure_warns_with_the_values_used(old):
    with pytest.warns(tdc.RoundingWarning, match=r"bin_width 100 ps rounded to 78.125 ps"):
        old.configure(bin_width=100e-12)
    assert old.bounds[1] == pytest.approx(78.125e-12)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        old.configure(bin_width=78.125e-12)


@pytest.mark.parametrize("kwargs, error", [
    ({"start": -1e-9}, "start .* is not in 0-"),
    ({"start": 1.0}, "start .* is not in 0-"),
    ({"bin_width": 0}, "bin_width must be more than 0 s"),
    ({"bin_width": 1e-9, "range": 1e-6}, "not both"),
    ({"ref": (1, "both")}, "rising or falling"),
])
def test_configure_refuses(old, kwargs, error):
    before = old.bounds
    with pytest.raises(ValueError, match=error):
        old.configure(**kwargs)
    assert old.bounds == before


def test_ctrl_c_keeps_what_was_integrated(old):
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    with pytest.raises(KeyboardInterrupt) as interrupted:
        old.acquire(time=600)
    partial = interrupted.value.partial
    assert isinstance(partial, tdc.Histogram) and 0.2 < partial.time < 30
    assert partial.counts.sum() > 0
    assert not old.running
    assert old.acquire(time=0.05).counts.sum() > 0  # free again
