"""The interface as a user sees it: typed signatures, and every rounded or clamped request said
with the value used (tdc.RoundingWarning)."""

import inspect
import re
import time
import warnings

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
