"""Requests that can't be honoured are refused at once with the reason: modules and streams of
a closed instrument, tags of channels that don't exist, widths and windows of zero or less
(refused by the same checks the C++ measurements make), and files that can't be created."""

import warnings

import numpy as np
import pytest

import tdc
from tdc import measure

UNIT = 4000e-12 / 1024  # the current preset's time unit: a 4 ns clock with 10 fine bits


@pytest.fixture
def closed():
    """A virtual instrument closed after its modules and a live stream were taken from it."""
    inst = tdc.open(sim="current")
    parts = {"channel": inst.channel(1), "dac": inst.dacs[0], "histogrammer": inst.histogrammer(),
             "stream": measure.TagStream.live(inst, channels=[1]),
             "started": measure.TagStream.live(inst, channels=[1])}
    parts["started"].start()
    inst.close()
    return parts


@pytest.mark.parametrize("call", [
    lambda p: p["channel"].set_dead_time(1e-9),
    lambda p: p["channel"].dead_time(),
    lambda p: p["dac"].set_voltage(0, 0.1),
    lambda p: p["dac"].set_voltage(np.array([0, 1], np.uint8), 0.1),
    lambda p: p["histogrammer"].acquire(1e-3),
    lambda p: p["histogrammer"].gate_unit,
    lambda p: p["stream"].run(time=20),
    lambda p: p["started"].wait(20),
], ids=["set_dead_time", "dead_time", "set_voltage", "set_voltage_uint8", "acquire",
        "gate_unit", "stream_run", "started_stream_wait"])
def test_a_closed_instrument_refuses_every_call(closed, call):
    with pytest.raises(tdc.StateError, match="closed"):
        call(closed)


def test_outputs_given_as_a_numpy_array_are_a_list_of_outputs():
    with tdc.open(sim="current") as inst:
        dac = inst.dacs[0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tdc.RoundingWarning)
            for outputs in (np.array([0, 1], np.uint8), np.array([0, 1]), [np.uint8(0), 1]):
                used = dac.set_voltage(outputs, 0.1)
                assert sorted(used) == [0, 1]
            for one in (np.uint8(1), np.array(1, np.uint8)):
                assert dac.set_voltage(one, 0.1) == pytest.approx(0.1, abs=dac.lsb)
        with pytest.raises(ValueError, match="output 300 does not exist"):
            dac.set_voltage(np.array([0, 300], np.uint16), 0.1)
        with pytest.raises(TypeError, match="outputs: expected an int or a list of ints"):
            dac.set_voltage(np.array([[0, 1]], np.uint8), 0.1)


@pytest.mark.parametrize("channels, edges, error, match", [
    ([256], None, ValueError, "channel 256 is not in 0-255"),
    ([2**40], None, ValueError, "channel 1099511627776 is not in 0-255"),
    ([-1], None, ValueError, "channel -1 is not in 0-255"),
    (np.array([300], np.uint16), None, ValueError, "channel 300 is not in 0-255"),
    ([1.0], None, TypeError, "integers"),
    ([1], [4], ValueError, "edge 4 is not in 0-3"),
])
def test_push_refuses_channels_and_edges_that_do_not_exist(channels, edges, error, match):
    stream = measure.TagStream(UNIT)
    tags = measure.Tags(stream)
    with pytest.raises(error, match=match):
        stream.push(np.asarray(channels), np.array([100], np.uint64),
                    None if edges is None else np.asarray(edges))
    stream.push(np.array([255, 0], np.uint8), np.array([100, 200], np.uint64))
    stream.flush()
    assert list(tags.data().channel) == [255, 0]


NON_POSITIVE = [
    ("Correlation bin_width=0", "bin width",
     lambda s: measure.Correlation(s, 1, 2, range=1e-9, bin_width=0)),
    ("Correlation range=-1e-9", "range",
     lambda s: measure.Correlation(s, 1, 2, range=-1e-9, bin_width=UNIT)),
    ("Correlation range=0", "range",
     lambda s: measure.Correlation(s, 1, 2, range=0, bin_width=UNIT)),
    ("CountTrace bin_width<0", "bin width",
     lambda s: measure.CountTrace(s, [1], bin_width=-1e-9, bins=10)),
    ("StartStop bin_width=0", "bin width",
     lambda s: measure.StartStop(s, 0, 1, bin_width=0, bins=10)),
    ("Histogram2D x_bin_width=0", "x bin width",
     lambda s: measure.Histogram2D(s, 0, 1, 2, x_bin_width=0, x_bins=10, y_bin_width=UNIT,
                                   y_bins=10)),
    ("TimeDifferences bin_width<0", "bin width",
     lambda s: measure.TimeDifferences(s, 0, 1, 3, bin_width=-UNIT, bins=10, rows=2)),
    ("MultiTau base=0", "base bin width",
     lambda s: measure.MultiTau(s, 1, 2, max_lag=1e-6, base=0)),
    ("FlimImage histogram_bin_width<0", "histogram bin width",
     lambda s: measure.FlimImage(s, 3, 4, 5, 1, 0, size=(4, 4), histogram_bins=8,
                                 histogram_bin_width=-1e-9)),
    ("Coincidences window<0", "window",
     lambda s: measure.Coincidences(s, [(1, 2)], window=-1e-9)),
    ("gated window=0", "gate window", lambda s: s.gated(1, 0, window=0)),
    ("gated window<0", "gate window", lambda s: s.gated(1, 0, window=-1e-9)),
    ("gated window 0.4 units", "gate window", lambda s: s.gated(1, 0, window=0.4 * UNIT)),
]


@pytest.mark.parametrize("what, match, make", NON_POSITIVE, ids=[c[0] for c in NON_POSITIVE])
def test_widths_ranges_and_windows_of_zero_or_less_are_refused_not_rounded(what, match, make):
    stream = measure.TagStream(UNIT)
    with warnings.catch_warnings():
        warnings.simplefilter("error", tdc.RoundingWarning)
        with pytest.raises(ValueError, match=match):
            make(stream)


def test_the_gate_window_is_refused_where_the_stream_itself_refuses_it():
    # The virtual channel's own check, without the Python layer: the same window is refused.
    stream = measure.TagStream(UNIT)
    with pytest.raises(ValueError, match="at least one time unit"):
        stream._s._gated(1, 0, 0.4 * UNIT)
    with pytest.warns(tdc.RoundingWarning, match="gate window"):
        assert stream.gated(1, 0, window=0.6 * UNIT) >= 128
    with warnings.catch_warnings():
        warnings.simplefilter("error", tdc.RoundingWarning)
        measure.Coincidences(stream, [(1, 2)], window=0)  # 0: only tags at the same time


FRACTIONS = [
    ("CountTrace bins=1.9", ValueError, r"bins: 1\.9 is not a whole number",
     lambda s: measure.CountTrace(s, [1], bin_width=1e-9, bins=1.9)),
    ("divided n=2.5", ValueError, r"n: 2\.5 is not a whole number", lambda s: s.divided(1, 2.5)),
    ("StartStop bins=nan", ValueError, r"bins: nan is not a whole number",
     lambda s: measure.StartStop(s, 0, 1, bin_width=UNIT, bins=float("nan"))),
    ("CountRate channel True", TypeError, r"channels: expected a whole number, got bool",
     lambda s: measure.CountRate(s, [True])),
    ("Correlation numpy bool", TypeError, r"a: expected a whole number, got bool_",
     lambda s: measure.Correlation(s, np.bool_(True), 2, range=1e-9, bin_width=UNIT)),
    ("gated channel 1.5", ValueError, r"channel: 1\.5 is not a whole number",
     lambda s: s.gated(1.5, 0, window=UNIT)),
    ("divided 2**31", ValueError, r"at most 2\^30 \(1073741824\), not 2147483648",
     lambda s: s.divided(1, 2**31)),
    ("divided 2**40", ValueError, r"at most 2\^30 \(1073741824\), not 1099511627776",
     lambda s: s.divided(1, 2**40)),
    ("divided 0", ValueError, r"at least 1 and at most 2\^30", lambda s: s.divided(1, 0)),
]


@pytest.mark.parametrize("what, error, match, make", FRACTIONS, ids=[c[0] for c in FRACTIONS])
def test_fractions_bools_and_counts_beyond_the_limit_are_refused_naming_the_argument(
        what, error, match, make):
    with pytest.raises(error, match=match):
        make(measure.TagStream(UNIT))


def test_whole_numbers_of_any_kind_are_taken():
    stream = measure.TagStream(UNIT)
    assert stream.divided(np.int64(1), 2.0) >= 128
    assert stream.divided(1, 2**30) >= 128
    trace = measure.CountTrace(stream, [np.uint8(1)], bin_width=1e-9, bins=4.0)
    assert list(trace.data().channels) == [1]


@pytest.mark.parametrize("record", [
    lambda inst, path: inst.timetagger().record(path, time=0.01),
    lambda inst, path: measure.TagStream.live(inst, channels=[1], record=path).run(time=0.01),
], ids=["timetagger.record", "TagStream.live"])
def test_a_recording_that_cannot_be_created_raises_os_error_with_the_reason(tmp_path, record):
    path = tmp_path / "nosuchdir" / "run.ttm"
    with tdc.open(sim="current") as inst:
        with pytest.raises(FileNotFoundError, match="No such file or directory") as raised:
            record(inst, str(path))
    assert raised.value.filename == str(path) and not path.parent.exists()


def test_a_misspelt_preset_is_refused_with_the_presets_names():
    with pytest.raises(tdc.Error, match=r"unknown preset 'antibunchin'; presets: .*antibunching"):
        tdc.open(sim="antibunchin")
