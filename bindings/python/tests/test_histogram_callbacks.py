"""Histogram windows delivered to a Python callback, and the gate settings."""

import _thread
import threading
import warnings

import numpy as np
import pytest

import tdc

PAIR_DELAY = 5e-9  # channel 2 fires 5 ns after 30 % of channel 1's events
RATE_1 = 100e3


def within_statistics(observed, expected, k=5):
    return abs(observed - expected) <= k * np.sqrt(expected) + 1


@pytest.fixture
def hist(inst):
    h = inst.histogrammer()
    h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=1e-9)
    yield h
    h.stop()
    h.gate = None


def test_callback_receives_every_window(hist):
    windows = []
    used = hist.start(windows.append, window=0.05, windows=4)
    assert hist.wait(timeout=30)
    assert not hist.running
    assert used == pytest.approx(0.05, rel=0.01)
    assert [w.last for w in windows] == [False] * (len(windows) - 1) + [True]
    counted = [w for w in windows if not w.last]
    assert len(counted) == 4
    for w in counted:
        assert w.counts.dtype == np.uint64 and len(w.edges) == len(w.counts) + 1 == 21
        assert abs(w.edges[np.argmax(w.counts)] - PAIR_DELAY) <= 1e-9  # within one bin
        assert within_statistics(int(w.counts.sum()), 0.3 * RATE_1 * used)
    assert "HistogramWindow" in repr(counted[0]) and "20 bins" in repr(counted[0])


def test_accumulated_windows_add_up(hist):
    sums = []
    hist.start(lambda w: sums.append(int(w.counts.sum())), window=0.05, windows=3,
               accumulate=True)
    assert hist.wait(timeout=30)
    assert hist.accumulate
    assert sums[:3] == sorted(sums[:3]) and sums[2] > sums[0] > 0


class Stop(Exception):
    pass


def test_an_exception_in_the_callback_stops_and_is_raised_by_wait(hist):
    calls = []

    def fail(window):
        calls.append(window)
        raise Stop("enough")

    hist.start(fail, window=0.05)  # no window count: would run until stop()
    with pytest.raises(Stop, match="enough"):
        hist.wait(timeout=30)
    assert not hist.running
    assert len(calls) == 1  # not called again after it raised
    hist.start(calls.append, window=0.02, windows=1)  # the histogrammer is free again
    assert hist.wait(timeout=30)
    assert calls[-1].last


def test_stop_ends_a_run_without_window_count(hist):
    first = threading.Event()
    hist.start(lambda w: first.set(), window=0.02)
    assert first.wait(30)
    assert hist.running
    with pytest.raises(tdc.StateError, match="already running"):
        hist.start(print, window=0.02)
    hist.stop()
    assert not hist.running
    assert hist.wait(timeout=0)


@pytest.mark.parametrize("kwargs, error", [
    ({}, "either window"),
    ({"window": 0.01, "trigger": 3}, "either window"),
    ({"window": 1e-12}, "shorter than"),
    ({"window": 1e9}, "is not in 0-"),
])
def test_start_refuses_bad_windows(hist, kwargs, error):
    with pytest.raises(ValueError, match=error):
        hist.start(print, **kwargs)
    assert not hist.running


def test_start_refuses_a_non_callable(hist):
    with pytest.raises(TypeError, match="callback"):
        hist.start(42, window=0.01)  # type: ignore[arg-type]


def test_gate_is_set_rounded_with_a_warning_and_removed(hist):
    unit = hist.gate_unit
    assert unit > 0 and hist.gate is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        hist.gate = 3 * unit
    assert hist.gate == pytest.approx(3 * unit)
    with pytest.warns(tdc.RoundingWarning, match="rounded to") as record:
        hist.gate = 2.5 * unit
    assert hist.gate == pytest.approx(2 * unit)
    assert str(record[0].message).endswith(tdc_time(2 * unit))
    with pytest.raises(ValueError, match="is not in 0-"):
        hist.gate = 2 ** 33 * unit
    assert hist.gate == pytest.approx(2 * unit)  # unchanged
    hist.gate = None
    assert hist.gate is None


def tdc_time(seconds):
    for unit, scale in (("ps", 1e12), ("ns", 1e9), ("us", 1e6), ("ms", 1e3), ("s", 1)):
        if abs(seconds) < 1000 / scale or unit == "s":
            return f"{seconds * scale:.6g} {unit}"
    raise AssertionError


def test_window_rounding_warns_with_the_value_used(hist):
    unit = hist.gate_unit
    with pytest.warns(tdc.RoundingWarning, match="window .* rounded to"):
        used = hist.start(lambda w: None, window=1e-3 + 0.5 * unit, windows=1)
    assert used == pytest.approx(round((1e-3 + 0.5 * unit) / unit - 0.5) * unit)
    assert hist.wait(timeout=30)


def test_windows_opened_and_closed_by_a_trigger_channel(hist):
    windows = []
    assert hist.start(windows.append, trigger=(3, "rising"), windows=5) is None
    assert hist.wait(timeout=30)
    counted = [w for w in windows if not w.last]
    assert len(counted) == 5 and windows[-1].last
    assert [w.window for w in counted] == [1, 2, 3, 4, 5]
    with pytest.raises(ValueError):
        hist.start(print, trigger=1, windows=1)  # the reference channel can't be the trigger
    assert not hist.running


def test_ctrl_c_in_wait_stops_the_acquisition(hist):
    first = threading.Event()
    hist.start(lambda w: first.set(), window=0.02)
    assert first.wait(30)
    threading.Timer(0.1, _thread.interrupt_main).start()
    with pytest.raises(KeyboardInterrupt):
        hist.wait()
    assert not hist.running
    assert hist.wait(timeout=0)


def test_confirmed_starts(hist):
    hist.confirm_start(5.0)
    try:
        windows = []
        hist.start(windows.append, window=0.02, windows=1)
        assert hist.wait(timeout=30) and windows[-1].last
        assert hist.acquire(time=0.02).time == pytest.approx(0.02)
        with pytest.warns(tdc.RoundingWarning, match="start timeout 1.5 ms rounded to 2 ms"):
            hist.confirm_start(1.5e-3)
        with pytest.raises(ValueError, match="is not in 0-3600 s"):
            hist.confirm_start(-1)
    finally:
        hist.confirm_start(0)
