"""The interface as a user sees it: typed signatures, and every rounded or clamped request said
with the value used (tdc.RoundingWarning)."""

import inspect
import re
import time
import warnings

import numpy as np
import pytest

import tdc


def _documented_signatures():
    for name in tdc.__all__:
        cls = getattr(tdc, name)
        if not inspect.isclass(cls) or issubclass(cls, BaseException) or cls is tdc.Edge:
            continue
        for attr, value in vars(cls).items():
            getter = value.fget if isinstance(value, property) else value
            doc = getattr(getter, "__doc__", None) or ""
            for line in doc.splitlines():
                if "(" in line and "->" in line:
                    yield f"{name}.{attr}", line


def test_signatures_name_real_types():
    # pybind's generic names say nothing to a reader (help()) or to the stubs.
    vague = re.compile(r"(:|->) (handle|object|function|list|dict|tuple|Iterator)(?![\[\w])|pytdc::")
    found = list(_documented_signatures())
    assert len(found) > 50
    bad = [f"{where}: {line}" for where, line in found if vague.search(line)]
    assert bad == []


def test_stubs_cover_the_native_classes():
    stub = (inspect.getfile(tdc).rsplit("/", 1)[0]) + "/_tdc.pyi"
    text = open(stub, encoding="utf-8").read()
    for where, _ in _documented_signatures():
        cls, attr = where.split(".")
        if attr.startswith("_") and attr not in ("__init__", "__iter__", "__next__"):
            continue
        assert re.search(rf"class {cls}\b[^\n]*:(?:\n(?!class ).*)*\n\s+def {attr}\b", text), where


def test_a_clamped_threshold_warns_with_the_value_used(inst):
    thr = inst.threshold()
    low, high = thr.range(1)
    with pytest.warns(tdc.RoundingWarning, match=rf"5 V .*set to {high:g} V"):
        assert thr.set_voltage(1, 5.0, clamp=True) == pytest.approx(high)
    with pytest.raises(ValueError, match="outside channel 1's range"):
        thr.set_voltage(1, 5.0)
    thr.set_voltage(1, 0.2)


@pytest.mark.parametrize("kwargs, said", [
    (dict(bin_width=1e-12), "bin_width 1 ps rounded to 3.90625 ps"),
    (dict(bin_width=100e-12), "bin_width 100 ps rounded to 62.5 ps"),
    (dict(start=1.001e-9), r"start 1.001 ns rounded to"),
])
def test_histogram_bounds_the_hardware_rounds_warn(inst, kwargs, said):
    h = inst.histogrammer()
    bounds = dict(start=0.0, stop=20e-9, bin_width=62.5e-12)
    bounds.update(kwargs)
    with pytest.warns(tdc.RoundingWarning, match=said):
        h.configure(ref=1, meas=2, **bounds)
    start, width, stop = h.bounds
    assert said.split(" rounded to ")[0].split()[0] in ("bin_width", "start")
    with warnings.catch_warnings():
        warnings.simplefilter("error", tdc.RoundingWarning)
        h.configure(start=start, stop=stop, bin_width=width)  # exactly the hardware's: silent
        with pytest.raises(tdc.RoundingWarning):
            h.configure(ref=1, meas=2, **bounds)


def test_a_callback_must_be_callable(inst):
    with pytest.raises(TypeError, match="callback: expected a callable, got int"):
        inst.counter().start(3)
    with pytest.raises(TypeError, match="callback: expected a callable"):
        inst.timetagger().start("not a function")


def test_the_batch_queue_bound_drops_and_counts(inst):
    tagger = inst.timetagger()
    limit = 64 * 1024  # bytes: a few thousand tags
    with tagger.stream(channels=[1, 3], queue_limit=limit) as stream:
        assert stream.queue_limit == limit
        # Nothing is read while the instrument delivers well past the bound.
        deadline = time.monotonic() + 30
        while stream.dropped == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        stream.stop()
        with pytest.warns(RuntimeWarning, match=r"time tags dropped: .* queue_limit 65536 bytes"):
            read = sum(len(batch) for batch in stream)
        dropped = stream.dropped
    assert dropped > 0
    assert read + dropped == tagger.captured
    # Unbounded: nothing dropped.
    with tagger.stream(channels=[1], duration=0.05, queue_limit=0) as stream:
        read = sum(len(batch) for batch in stream)
        assert stream.dropped == 0 and read == tagger.captured > 0


def test_time_tags_default_to_int64_time_units_with_seconds_derived(inst):
    lsb = inst.tdc.lsb
    with inst.timetagger().stream(channels=[1], duration=0.05) as stream:
        batches = list(stream)
    assert batches and all(isinstance(b, tdc.TagBatch) for b in batches)
    tags = tdc.concatenate(batches)
    assert tags.dtype == tdc.TAG_DTYPE_INT and tags["time"].dtype == np.int64
    assert tags.time_unit == lsb and tags[1:].time_unit == lsb
    assert np.array_equal(tags.seconds, tags["time"].astype(np.float64) * lsb)
    with inst.timetagger().stream(channels=[1], duration=0.05, unit="s") as stream:
        assert next(iter(stream)).time_unit == 1.0
    with pytest.raises(ValueError, match="different time units"):
        tdc.concatenate([tags, tdc._tag_batch(tags.copy(), 1.0)])


def test_a_tag_ten_hours_into_a_run_keeps_its_exact_time_unit_value():
    # One SYNC pulse 10 h and 875 ps after the start, on the manual clock: float64 seconds have
    # a resolution of 7.3 ps there, coarser than the 3.90625 ps time unit.
    d = tdc.sim.preset("current")
    signals = d["signals"]
    for c in signals["channels"]:
        c["rate_hz"] = 0
    signals["defaults"]["noise_rate_hz"] = 0
    signals["pairs"] = []
    period_ps = 36000 * 10**12 + 875
    signals["sync"]["period_ps"] = period_ps
    with tdc.open(sim=d, time_scale=0) as inst:
        assert inst.tdc.lsb == 3.90625e-12
        inst.advance(36000 - 1)  # the tagger is off: nothing to simulate on the way
        with inst.timetagger().stream(channels=[0], sync_reconstruct=False) as stream:
            inst.advance(2.0)
            stream.stop()
            tags = tdc.concatenate(stream)
    assert len(tags) == 1 and tags["time"].dtype == np.int64
    assert int(tags["time"][0]) == period_ps * 32 // 125 == 9216000000000224
    assert int(tags["time"][0]) > 2**53  # past float64's integers
    assert tags.seconds[0] == pytest.approx(36000 + 875e-12, abs=8e-12)


def test_threshold_search_gives_scan_plateau_and_progress():
    # Simulated time runs 50 times faster: the search integrates many counts.
    with tdc.open(sim="current", time_scale=50) as inst:
        thr = inst.threshold()
        seen = []
        found = thr.search([1, 3], progress=lambda done: seen.append(dict(done)))
        assert set(found) == {1, 3}
        for channel, r in found.items():
            assert r["error"] is None
            # between the noise (0.01 V) and the pulses (0.5 V) of the virtual signals
            assert 0.05 < r["volts"] < 0.5
            assert thr.voltage(channel) == pytest.approx(r["volts"])
            p = r["plateau"]
            assert p["low_v"] < r["volts"] < p["high_v"]
            scan = r["scan"]
            assert scan.dtype.names == ("phase", "threshold_v", "count", "integration_s")
            assert len(scan) > 64  # the coarse sweep and the fine walks
            assert set(np.unique(scan["phase"])) >= {0, 1, 2}
        assert seen and all(set(d) == {1, 3} for d in seen)
        assert all(0 <= v <= 1 for d in seen for v in d.values())

        def stop(done):
            raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            thr.search([1], progress=stop)
        # The search was aborted: another one runs.
        assert thr.search(1)[1]["error"] is None


def test_order_checker_counts_and_filters(inst):
    checkers = inst.order_checkers
    assert checkers and all(isinstance(c, tdc.OrderChecker) for c in checkers)
    checker = checkers[0]
    assert checker.out_of_order == 0  # the virtual instrument delivers in order
    was = checker.filter
    try:
        checker.filter = not was
        assert checker.filter is (not was)
        assert repr(checker) == (f"<tdc.OrderChecker #0: 0 out of order, filter "
                                 f"{'on' if not was else 'off'}>")
    finally:
        checker.filter = was


def test_xadc_reads_the_fpga_temperature_and_supplies(inst):
    (xadc,) = inst.xadcs
    r = xadc.read()
    assert set(r) == {"temperature_c", "temperature_min_c", "temperature_max_c", "vccint_v",
                      "vccaux_v", "vccbram_v"}
    assert r["temperature_min_c"] <= r["temperature_c"] <= r["temperature_max_c"]
    assert 10 < r["temperature_c"] < 100
    # nominal supplies of the FPGA: 1.0 V core and BRAM, 1.8 V auxiliary
    assert r["vccint_v"] == pytest.approx(1.0, abs=0.05)
    assert r["vccbram_v"] == pytest.approx(1.0, abs=0.05)
    assert r["vccaux_v"] == pytest.approx(1.8, abs=0.05)
