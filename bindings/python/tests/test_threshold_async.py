"""The threshold search in the background: Threshold.search_async and its handle."""

import time

import numpy as np
import pytest

import tdc


def open_fast():
    # Simulated time runs 50 times faster: the search integrates many counts.
    return tdc.open(sim="current", time_scale=50)


def wait_for(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def test_result_equals_the_blocking_search_on_the_same_instrument():
    with open_fast() as a, open_fast() as b:
        blocking = a.threshold().search([1, 3])
        handle = b.threshold().search_async([1, 3])
        assert isinstance(handle, tdc.ThresholdSearch)
        background = handle.result(timeout=120)
        assert handle.done() and "done" in repr(handle)
        assert handle.result() is background  # read once, kept
        assert set(background) == {1, 3}
        for channel in (1, 3):
            x, y = blocking[channel], background[channel]
            assert x["error"] is None and y["error"] is None
            assert set(x) == set(y) == {"volts", "error", "plateau", "scan"}
            assert b.threshold().voltage(channel) == pytest.approx(y["volts"])
            # The same seeded signals: each search lands inside the plateau the other found.
            for one, other in ((x, y), (y, x)):
                assert other["plateau"]["low_v"] < one["volts"] < other["plateau"]["high_v"]
            assert x["scan"].dtype == y["scan"].dtype
            assert set(np.unique(y["scan"]["phase"])) >= {0, 1, 2}
        assert all(v == 1 for v in handle.progress.values())


def test_cancel_restores_the_thresholds():
    with open_fast() as inst:
        thr = inst.threshold()
        thr.set_voltage([1, 3], 0.2)
        before = {c: thr.voltage(c) for c in (1, 3)}
        handle = thr.search_async([1, 3])
        assert "running" in repr(handle)
        wait_for(lambda: any(v > 0 for v in handle.progress.values()))
        assert handle.cancel()
        assert handle.done() and not handle.cancel()
        assert "cancelled" in repr(handle)
        with pytest.raises(tdc.AbortedError, match="cancelled"):
            handle.result()
        assert {c: thr.voltage(c) for c in (1, 3)} == before
        # As after the blocking form's abort, the module searches again.
        assert thr.search_async(1).result(timeout=120)[1]["error"] is None


def test_result_timeout_leaves_the_search_running():
    with open_fast() as inst:
        handle = inst.threshold().search_async([1])
        with pytest.raises(tdc.TimeoutError, match="still running"):
            handle.result(timeout=0)
        assert not handle.done()
        assert handle.result(timeout=120)[1]["error"] is None


def test_failed_channels_are_reported_in_the_result():
    with open_fast() as inst:
        result = inst.threshold().search_async([1, 1]).result(timeout=120)
        assert result[1]["error"] and result[1]["volts"] is None
