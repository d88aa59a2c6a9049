"""tdc.measure at the edges of its results: undefined g(2) as NaN with a note, the decay fit,
StartStop's range as Correlation takes it, channels a stream does not carry, the memory limit
and the stream's unit kept as given."""

import numpy as np
import pytest

import tdc
from tdc import measure

UNIT = 4000e-12 / 1024


def test_g2_of_a_channel_without_tags_is_nan_with_a_note():
    stream = measure.TagStream(UNIT)
    made = [measure.Correlation(stream, 1, 2, range=64 * UNIT, bin_width=UNIT),
            measure.LogCorrelation(stream, 1, 2, first=UNIT, last=100 * UNIT, bins=8),
            measure.MultiTau(stream, 1, 2, max_lag=100 * UNIT)]
    stream.push(np.array([1, 1, 1], dtype=np.uint8), np.array([10, 20, 30], dtype=np.uint64))
    stream.flush()
    for m in made:
        d = m.data()
        assert np.isnan(d.g2).all(), type(m).__name__
        assert d.g2_note == "g(2) undefined: no tags on channel 2"


def test_g2_note_is_none_once_both_channels_have_tags():
    stream = measure.TagStream(UNIT)
    corr = measure.Correlation(stream, 1, 2, range=64 * UNIT, bin_width=UNIT)
    stream.push(np.array([1, 2, 1, 2], dtype=np.uint8),
                np.array([10, 13, 500, 900], dtype=np.uint64))
    stream.flush()
    d = corr.data()
    assert d.g2_note is None and not np.isnan(d.g2).any()


def decay_histogram(tau, bins=400, width=50e-12, peak=5000.0, background=2.0):
    edges = np.arange(bins + 1) * width
    t = (edges[:-1] + edges[1:]) / 2
    return np.round(peak * np.exp(-t / tau) + background).astype(np.uint64), edges


def test_fit_decay_finds_the_lifetime_and_refuses_an_empty_histogram():
    counts, edges = decay_histogram(3e-9)
    fit = measure.fit_decay(counts, edges, components=1, start=0.0)
    assert fit.converged and abs(fit.tau_s[0] - 3e-9) < 0.03e-9
    assert abs(fit.background - 2.0) < 0.5
    with pytest.raises(ValueError, match="no counts in the fit range: nothing to fit"):
        measure.fit_decay(np.zeros(400, dtype=np.uint64), edges, components=2)
    with pytest.raises(ValueError, match="one more edge than counts"):
        measure.fit_decay(counts, edges[:-1])


def test_start_stop_takes_its_range_as_correlation_does_and_fits_its_histogram():
    stream = measure.TagStream(UNIT)
    by_range = measure.StartStop(stream, 0, 1, range=512 * UNIT, bin_width=4 * UNIT)
    by_bins = measure.StartStop(stream, 0, 1, 4 * UNIT, 128)  # the older form
    assert by_range.range == by_bins.range == 512 * UNIT
    rng = np.random.default_rng(5)
    starts = np.arange(20000, dtype=np.uint64) * 1000
    stops = starts + rng.exponential(60, size=len(starts)).astype(np.uint64)
    ch = np.concatenate([np.zeros(len(starts)), np.ones(len(stops))]).astype(np.uint8)
    t = np.concatenate([starts, stops])
    order = np.argsort(t, kind="stable")
    stream.push(ch[order], t[order])
    stream.flush()
    assert np.array_equal(by_range.data().counts, by_bins.data().counts)
    fit = by_range.fit(components=1, start=0.0)
    # 20000 decays of 60 units: the fit's own error bounds the difference
    assert abs(fit.tau_s[0] - 60 * UNIT) < 5 * fit.tau_error_s[0] + 1 * UNIT
    with pytest.raises(TypeError, match="range .* or bins"):
        measure.StartStop(stream, 0, 1, 4 * UNIT, 128, range=512 * UNIT)
    with pytest.warns(tdc.RoundingWarning, match=r"range .* rounded to .* \(128 bins of"):
        measure.StartStop(stream, 0, 1, range=510 * UNIT, bin_width=4 * UNIT)


def test_a_channel_the_live_stream_does_not_carry_is_refused(inst):
    stream = measure.TagStream.live(inst, channels=[1, 2])
    with pytest.raises(ValueError, match=r"Channel 9 is not in the stream \(channels: 1, 2\)"):
        measure.Correlation(stream, 1, 9, range=20e-9, bin_width=64 * UNIT)
    with pytest.raises(ValueError, match="Channel 9 is not in the stream"):
        stream.delayed(9, 1e-9)
    measure.Correlation(stream, 1, 2, range=20e-9, bin_width=64 * UNIT)


def test_the_memory_limit_refuses_arrays_up_front_and_is_settable():
    assert measure.memory_limit() == 1 << 30
    stream = measure.TagStream(UNIT)
    with pytest.raises(ValueError, match=r"FLIM image needs 7\.78 GB of memory, more than the "
                                         r"limit of 1 GiB"):
        measure.FlimImage(stream, 3, 4, 5, 1, 0, size=(4096, 4096), histogram_bins=16,
                          histogram_bin_width=64 * UNIT)
    measure.set_memory_limit(1 << 20)
    try:
        with pytest.raises(ValueError, match="Correlation needs .* more than the limit of 1 MiB"):
            measure.Correlation(stream, 1, 2, range=1e6 * UNIT, bin_width=UNIT)
        with pytest.raises(ValueError, match="at least 1 MiB"):
            measure.set_memory_limit(1000)
    finally:
        measure.set_memory_limit(1 << 30)
    measure.Correlation(stream, 1, 2, range=1e6 * UNIT, bin_width=UNIT)


def test_a_tag_buffer_is_checked_against_the_memory_limit():
    stream = measure.TagStream(UNIT)
    # 10 bytes a tag held, half as many again while it grows, and the copy data() returns.
    with pytest.raises(ValueError, match=r"^Tags needs 25 TB of memory, more than the limit of "
                                         r"1 GiB"):
        measure.Tags(stream, capacity=10**12)
    measure.set_memory_limit(1 << 20)
    try:
        with pytest.raises(ValueError, match=r"^Tags needs 2\.5 MB of memory, more than the limit "
                                             r"of 1 MiB"):
            measure.Tags(stream, capacity=100_000)
        tags = measure.Tags(stream, capacity=40_000)
    finally:
        measure.set_memory_limit(1 << 30)
    stream.push(np.full(50_000, 1, dtype=np.uint8), np.arange(50_000, dtype=np.uint64))
    stream.flush()
    d = tags.data()
    assert len(d.time) == 40_000 and d.dropped == 10_000
    assert (d.time == np.arange(40_000)).all() and (d.channel == 1).all()


def _memory():
    """(peak, now) resident bytes of this process."""
    kb = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                kb[key] = int(value.split()[0])
    return kb["VmHWM"] * 1024, kb["VmRSS"] * 1024


@pytest.mark.parametrize("make, batches", [
    # 352 x 352 pixels with 16-bin histograms: 90% of the limit by the check's count.
    (lambda s: measure.FlimImage(s, 3, 4, 5, 1, 0, size=(352, 352), histogram_bins=16,
                                 histogram_bin_width=64 * UNIT), 1),
    # 1.8 million bins: 86% of the limit.
    (lambda s: measure.Correlation(s, 1, 2, range=900_000 * UNIT, bin_width=UNIT), 1),
    # 2 million tags, as many as it holds: 75% of the limit.
    (lambda s: measure.Tags(s, capacity=2_000_000), 200),
], ids=["flim", "correlation", "tags"])
def test_a_result_reaches_python_within_the_memory_it_was_checked_for(make, batches):
    limit = 64 << 20
    stream = measure.TagStream(UNIT)
    measure.set_memory_limit(limit)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is resident now
        _, before = _memory()
        m = make(stream)
        # Tags in small batches, so that they cost little besides the measurement.
        channels = np.tile(np.array([1, 2, 3, 4, 0], dtype=np.uint8), 2_000)
        for batch in range(batches):
            times = (np.arange(len(channels), dtype=np.uint64) + batch * len(channels)) * 7
            stream.push(channels, times)
        stream.flush()
        d = m.data()
        peak, _ = _memory()
    finally:
        measure.set_memory_limit(1 << 30)
    assert d is not None
    assert peak - before <= limit, f"{(peak - before) / 2**20:.1f} MiB"


def test_the_stream_keeps_the_unit_it_is_given():
    unit = 4e-9 / 65536
    assert measure.TagStream(unit).unit == unit
