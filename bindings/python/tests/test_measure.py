"""tdc.measure: measurements on the virtual instrument's tags, live and replayed from its
recordings, virtual channels, bin widths of whole time units, and Ctrl-C keeping what was
gathered (measurements and hardware histograms)."""

import _thread
import threading
import warnings

import numpy as np
import pytest

import tdc
from tdc import measure

PAIR_DELAY = 5e-9  # the current preset: channel 2 fires this long after 30 % of channel 1
UNIT = 4000e-12 / 1024  # its time unit: a 4 ns clock with 10 fine bits


def interrupt_main_after(seconds):
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    return timer


def peak_centre(counts, edges):
    i = int(np.argmax(counts))
    return (edges[i] + edges[i + 1]) / 2


def peak_holds(data, t):
    """Whether the fullest bin of a histogram holds time t (seconds)."""
    i = int(np.argmax(data.counts))
    return data.bin_edges_s[i] - 1e-15 <= t < data.bin_edges_s[i + 1] - 1e-15


def test_g2_of_the_pair_peaks_at_its_delay_live_and_from_the_recording(inst, tmp_path):
    path = tmp_path / "pair.ttm"
    live = measure.TagStream.live(inst, channels=[1, 2], record=path)
    corr = measure.Correlation(live, 1, 2, range=50 * 100 * UNIT, bin_width=100 * UNIT)
    live.run(time=0.3)
    assert live.recorded["files"] == [str(path)] and not live.recorded["failed"]

    replay = measure.TagStream.replay(str(path))
    again = measure.Correlation(replay, 1, 2, range=50 * 100 * UNIT, bin_width=100 * UNIT)
    replay.run()

    a, b = corr.data(), again.data()
    assert np.array_equal(a.bin_edges_s, b.bin_edges_s)  # equal bins
    assert np.array_equal(corr.g2()[1], a.bin_edges_s) and np.array_equal(corr.g2()[0], a.g2)
    for d in (a, b):
        assert abs(peak_centre(d.counts, d.bin_edges_s) - PAIR_DELAY) <= 100 * UNIT / 2
        # accidentals per bin: N1 N2 w / T, about 0.1 here; the pair fills one bin
        assert d.g2.max() > 100 and np.median(d.g2) < 3
        # about 30 % of channel 1's tags have their partner, within a bin or two of the delay
        i = int(np.argmax(d.counts))
        near = int(d.counts[i - 1:i + 2].sum())
        assert abs(near - 0.3 * d.counts_a) <= 5 * np.sqrt(0.3 * 0.7 * d.counts_a) + 5
        assert near <= d.counts_b
    assert live.out_of_order == replay.out_of_order == 0
    assert np.array_equal(a.counts, b.counts)  # the same tags, the same histogram
    assert (a.counts_a, a.counts_b) == (b.counts_a, b.counts_b)


@pytest.mark.parametrize("naming", ["pattern", "glob", "list"])
def test_a_rotated_series_read_as_one_gives_the_tags_of_its_files_in_order(inst, tmp_path,
                                                                         naming):
    pattern = str(tmp_path / "run_{:03d}.ttm")
    live = measure.TagStream.live(inst, channels=[1, 3, 7], record=pattern, max_files=50,
                                  max_file_size=100_000)
    live.run(time=0.2)
    files = live.recorded["files"]
    assert len(files) >= 3 and not live.recorded["failed"]
    expected = np.concatenate([tdc.read_timetags(f, unit="raw") for f in files])
    arg = {"pattern": pattern, "glob": str(tmp_path / "run_*.ttm"),
           "list": files[::-1]}[naming]

    replay = measure.TagStream.replay(arg, reorder_window=0)
    tags = measure.Tags(replay)
    replay.run()
    d = tags.data()
    assert d.dropped == 0 and len(d.time) == len(expected) == live.recorded["records"]
    assert np.array_equal(d.time, expected["time"])
    assert np.array_equal(d.channel, expected["channel"])


def test_a_measurement_keeps_its_data_through_ctrl_c(inst):
    stream = measure.TagStream.live(inst, channels=[1, 2])
    corr = measure.Correlation(stream, 1, 2, range=10e-9, bin_width=256 * UNIT)
    rate = measure.CountRate(stream, [1, 2])
    interrupt_main_after(0.3)
    with pytest.raises(KeyboardInterrupt) as caught:
        stream.run(time=600)
    assert stream.interrupted and not stream.running
    partial = caught.value.partial
    assert [type(p) for p in partial] == [measure.Data, measure.Data]
    counts, edges = corr.data()
    assert counts.sum() > 0 and np.array_equal(partial[0].counts, counts)
    assert rate.data().counts[0] > 0 and np.array_equal(partial[1].counts, rate.data().counts)
    with inst.timetagger().stream(channels=[1], duration=0.02) as tags:  # the tagger is free
        assert sum(len(b) for b in tags) > 0


def test_a_hardware_histogram_keeps_its_windows_through_ctrl_c(inst):
    h = inst.histogrammer()
    h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=1e-9)
    interrupt_main_after(2.0)  # windows last up to 0.75 s: some end before, even under load
    with pytest.raises(KeyboardInterrupt) as caught:
        h.acquire(time=600)
    partial = caught.value.partial
    counts, edges = partial
    assert len(edges) == len(counts) + 1 == h.used_bins + 1
    assert counts.sum() > 0 and edges[np.argmax(counts)] == pytest.approx(PAIR_DELAY)
    # The time of the windows completed (0.75 s each), which the counts cover.
    assert 0.75 <= partial.time < 30
    assert partial.time / 0.75 == pytest.approx(round(partial.time / 0.75), abs=1e-6)
    assert not h.running


def test_a_recording_keeps_its_files_through_ctrl_c(inst, tmp_path):
    path = tmp_path / "run.ttm"
    interrupt_main_after(0.3)
    with pytest.raises(KeyboardInterrupt) as caught:
        inst.timetagger().record(str(path), time=600, channels=[1])
    partial = caught.value.partial
    assert partial["files"] == [str(path)] and partial["records"] > 0
    assert len(tdc.read_timetags(str(path))) == partial["records"]


def pair_tags(delay_units, n=20000, seed=7):
    """Channel 1 at random times, channel 2 `delay_units` later, channel 3 unrelated."""
    rng = np.random.default_rng(seed)
    t1 = np.cumsum(rng.integers(5000, 20000, n)).astype("u8") + 10**6
    t3 = np.sort(rng.integers(10**6, int(t1[-1]), n)).astype("u8")
    t = np.concatenate([t1, t1 + delay_units, t3])
    ch = np.concatenate([np.full(n, 1), np.full(n, 2), np.full(n, 3)]).astype("u1")
    order = np.argsort(t, kind="stable")
    return ch[order], t[order]


def negative_delays():
    try:
        measure.TagStream(UNIT).delayed(1, -1e-9)
        return True
    except ValueError:
        return False


NEGATIVE = pytest.mark.skipif(not negative_delays(),
                              reason="the measure layer of this build refuses negative delays")


@pytest.mark.parametrize("delay", [pytest.param(-7e-9, marks=NEGATIVE),
                                   pytest.param(-3e-9, marks=NEGATIVE), 0.0, 4e-9])
def test_a_delay_moves_the_correlation_peak_by_that_delay(delay):
    stream = measure.TagStream(UNIT, reorder_window=1e-6)
    moved = stream.delayed(2, delay)
    plain = measure.Correlation(stream, 1, 2, range=20e-9, bin_width=64 * UNIT)
    shifted = measure.Correlation(stream, 1, moved, range=20e-9, bin_width=64 * UNIT)
    tags = measure.Tags(stream, channels=[1, moved])
    ch, t = pair_tags(1280)  # 5 ns
    for at in range(0, len(t), 7000):  # batches, as a source delivers them
        stream.push(ch[at:at + 7000], t[at:at + 7000])
    stream.flush()
    assert peak_holds(plain.data(), PAIR_DELAY)
    assert peak_holds(shifted.data(), PAIR_DELAY + delay)
    assert shifted.data().counts.max() == 20000
    d = tags.data()
    assert np.array_equal(d.time[d.channel == moved].astype(np.int64),
                          t[ch == 2].astype(np.int64) + round(delay / UNIT))
    assert np.all(np.diff(d.time.astype(np.int64)) >= 0)


def gated_reference(t_in, t_gate, window):
    """Tags of t_in at most `window` after the latest gate tag before or at them."""
    i = np.searchsorted(t_gate, t_in, side="right") - 1
    ok = i >= 0
    return t_in[ok][t_in[ok] - t_gate[i[ok]] <= window]


@pytest.mark.parametrize("kind", ["combined", "gated", "divided"])
def test_virtual_channels_against_their_definition(kind):
    ch, t = pair_tags(1280, n=5000)
    stream = measure.TagStream(UNIT)
    v = {"combined": lambda: stream.combined([1, 3]),
         "gated": lambda: stream.gated(3, 1, 2000 * UNIT),
         "divided": lambda: stream.divided(3, 7)}[kind]()
    assert v >= 128
    tags = measure.Tags(stream, channels=[v])
    stream.push(ch, t)
    stream.flush()
    t1, t3 = t[ch == 1], t[ch == 3]
    expected = {"combined": np.sort(np.concatenate([t1, t3])),
                "gated": gated_reference(t3, t1, 2000),
                "divided": t3[6::7]}[kind]
    assert len(expected) > 100
    assert np.array_equal(tags.data().time, expected)


def test_a_width_of_6_4_units_is_rounded_and_the_histogram_has_no_comb():
    # Flat data: stops at every whole time unit after a start, equally likely.
    rng = np.random.default_rng(11)
    stream = measure.TagStream(UNIT)
    with pytest.warns(tdc.RoundingWarning, match=r"rounded to .* \(6 time units"):
        life = measure.StartStop(stream, 0, 1, bin_width=6.4 * UNIT, bins=1100)
    assert life.bin_width == pytest.approx(6 * UNIT, rel=1e-12)
    for batch in range(20):
        starts = (np.arange(20000, dtype="u8") + 20000 * batch) * 10000 + 10**6
        stops = starts + rng.integers(0, 6400, len(starts)).astype("u8")
        t = np.concatenate([starts, stops])
        ch = np.concatenate([np.zeros(len(starts)), np.ones(len(stops))]).astype("u1")
        order = np.argsort(t, kind="stable")
        stream.push(ch[order], t[order])
    stream.flush()
    counts, edges = life.data()
    assert np.diff(edges) == pytest.approx(6 * UNIT, rel=1e-9)
    full = counts[:6400 // 6].astype(float)  # bins wholly inside the flat part
    # Adjacent bins hold equal expectations: their difference is Poisson noise only.
    diff = np.abs(full[1:] - full[:-1])
    assert np.all(diff <= 5 * np.sqrt(full[1:] + full[:-1]))
    # A comb (bins of 6 and 7 units in turn with 6.4) makes many adjacent pairs differ by more
    # than noise: their squared differences over the Poisson variance sum to about one each
    # (variance about 3 per pair, neighbouring pairs sharing a bin) on flat data.
    chi2 = np.sum((full[1:] - full[:-1]) ** 2 / (full[1:] + full[:-1]))
    pairs = len(full) - 1
    assert abs(chi2 - pairs) <= 5 * np.sqrt(3 * pairs), (chi2, pairs)


def test_whole_widths_are_kept_silently_and_ranges_fill_whole_bins():
    stream = measure.TagStream(UNIT)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        corr = measure.Correlation(stream, 1, 2, range=10 * 64 * UNIT, bin_width=64 * UNIT)
    assert len(corr.data().counts) == 20 and corr.data().bin_edges_s[10] == 0
    with pytest.warns(tdc.RoundingWarning, match="range"):
        corr = measure.Correlation(stream, 1, 2, range=10.5 * 64 * UNIT, bin_width=64 * UNIT)
    assert corr.range == pytest.approx(11 * 64 * UNIT)


def test_measurements_share_a_stream_and_are_paused_cleared_and_polled(inst):
    stream = measure.TagStream.live(inst, channels=[1, 2, 3])
    total = measure.CountRate(stream, [1])
    rate = measure.CountRate(stream, [1, 3])
    late = measure.CountRate(stream, [1, 3], start=False)
    both = stream.combined([1, 3])
    combined = measure.CountRate(stream, [both])
    coinc = measure.Coincidences(stream, [(1, 2)], window=6e-9)
    trace = measure.CountTrace(stream, [1], bin_width=1e-3, bins=50)
    with stream:
        stream.start()
        assert not stream.wait(0.15)  # a live stream runs until stopped
        first = rate.data().counts.copy()
        assert first[0] > 0 and stream.running and late.data().counts[0] == 0
        late.start()
        stream.wait(0.15)
        rate.stop()
        paused = rate.data().counts.copy()
        combined.clear()
        stream.wait(0.1)
        assert np.array_equal(rate.data().counts, paused) and np.all(paused >= first)
    assert not stream.running
    n1 = total.data().counts[0]
    assert 0 < late.data().counts[0] and late.data().duration_s < total.data().duration_s
    assert 0 < combined.data().counts[0] < n1
    c = coinc.data()
    assert abs(c.counts[0] - 0.3 * n1) <= 5 * np.sqrt(0.3 * n1)
    counts, edges = trace.data()
    assert counts.shape == (1, len(edges) - 1) and counts.sum() > 0
    with pytest.raises(tdc.StateError, match="before the tags flow"):
        stream.delayed(1, 1e-9)


def test_lost_tags_leave_their_time_out_of_g2_and_rates_and_are_said():
    # Two independent channels, 1 tag per 1000 units each; a fifth of the run lost on both at
    # once, as an overflowing instrument loses them, and reported as a count.
    rng = np.random.default_rng(40)
    span = 200_000_000
    t = np.sort(rng.integers(0, span, 400_000)).astype("u8")
    ch = rng.integers(1, 3, len(t)).astype("u1")
    gap = (t >= 80_000_000) & (t < 120_000_000)
    lost = int(gap.sum())
    stream = measure.TagStream(1e-9)
    corr = measure.Correlation(stream, 1, 2, range=5e-6, bin_width=50e-9)
    rate = measure.CountRate(stream, [1, 2])
    kept_ch, kept_t = ch[~gap], t[~gap]
    before = int(np.searchsorted(kept_t, 80_000_000))
    stream.push(kept_ch[:before], kept_t[:before])
    stream.add_lost(lost)
    stream.push(kept_ch[before:], kept_t[before:])
    stream.flush()
    assert stream.lost == lost
    d = corr.data()
    assert (d.lost_tags, d.lost_time_exact) == (lost, False)
    assert corr.losses == (lost, d.lost_time_s, False)
    live_spread = np.sqrt(1 / lost + 1 / len(kept_t))
    assert d.lost_time_s == pytest.approx(0.04, rel=5 * live_spread)
    assert d.duration_s == pytest.approx(0.16, rel=5 * live_spread)
    # Without the lost time left out: 1.25.
    pairs = d.counts.sum()
    mean = pairs / (d.counts / d.g2).sum()
    tol = 5 * np.sqrt(1 / pairs + 1 / d.counts_a + 1 / d.counts_b + live_spread**2)
    assert mean == pytest.approx(1.0, abs=tol)
    r = rate.data()
    assert r.lost_tags == lost
    assert np.allclose(r.rates, 1e6, rtol=5 * np.sqrt(1 / r.counts.min() + live_spread**2))
    with pytest.raises(ValueError):
        stream.add_lost(-1)


def test_nothing_lost_is_exact():
    stream = measure.TagStream(1e-9)
    rate = measure.CountRate(stream, [1])
    stream.push(np.ones(3, dtype="u1"), np.array([0, 10, 20], dtype="u8"))
    stream.flush()
    assert rate.losses == measure.Losses(0, 0.0, True)
    d = rate.data()
    assert (d.lost_tags, d.lost_time_s, d.lost_time_exact) == (0, 0.0, True)
    assert d.duration_s == pytest.approx(20e-9)


def test_tags_later_than_the_reorder_window_are_said(tmp_path):
    # Pushed or replayed, tags dropped for coming too late are a warning with their number.
    stream = measure.TagStream(1e-9)
    rate = measure.CountRate(stream, [1, 2])
    stream.push(np.array([2, 1, 1], dtype="u1"), np.array([500, 100, 150], dtype="u8"))
    with pytest.warns(RuntimeWarning, match="2 tags came later than the reorder window"):
        stream.flush()
    assert stream.out_of_order == 2 and list(rate.data().counts) == [0, 1]
    path = tmp_path / "late.ttm"
    write_ttm(path, np.ones(3, dtype="u1"), np.array([500, 100, 600], dtype="u8"))
    replay = measure.TagStream.replay(str(path), reorder_window=0)
    measure.CountRate(replay, [1])
    with pytest.warns(RuntimeWarning, match="1 tags came later"):
        replay.run()


def write_ttm(path, ch, t):
    header = np.array([0x69B58C9FF09A8CE2, 10, 1700000000000, 0, 4000000, 0, 10, 8, 0, 2**64 - 1],
                      dtype="<u8")
    rec = np.zeros(len(t), dtype=np.dtype([("b", "u1"), ("t", "<u8")]))
    rec["b"], rec["t"] = ch | 0x80, t
    path.write_bytes(header.tobytes() + rec.tobytes())


def test_photon_hdf5_replays_like_the_binary_file(tmp_path):
    h5py = pytest.importorskip("h5py")
    ch, t = pair_tags(1280, n=5000)
    write_ttm(tmp_path / "pair.ttm", ch, t)
    with h5py.File(tmp_path / "pair.h5", "w") as f:
        f.attrs["format_name"] = np.bytes_("Photon-HDF5")
        f["photon_data/timestamps"] = t.astype("i8")
        f["photon_data/detectors"] = ch
        f["photon_data/timestamps_specs/timestamps_unit"] = UNIT
    results = []
    for name in ("pair.ttm", "pair.h5"):
        stream = measure.TagStream.replay(str(tmp_path / name))
        corr = measure.Correlation(stream, 1, 2, range=64 * 40 * UNIT, bin_width=64 * UNIT)
        stream.run()
        results.append(corr.data())
    assert np.array_equal(results[0].counts, results[1].counts)
    assert np.array_equal(results[0].bin_edges_s, results[1].bin_edges_s)
    assert results[1].counts.max() == 5000


def test_a_replay_is_polled_while_it_runs_without_the_gil_and_bad_arguments_are_refused(
        tmp_path):
    path = tmp_path / "flat.ttm"
    ch, t = pair_tags(1280, n=200000)
    write_ttm(path, ch, t)
    stream = measure.TagStream.replay(str(path))
    assert stream.unit == pytest.approx(UNIT, rel=1e-12)
    corr = measure.Correlation(stream, 1, 2, range=10e-9, bin_width=64 * UNIT)
    stream.start()
    polled = corr.data().counts.sum()  # readable while the replay runs
    assert stream.wait(60)
    assert polled <= corr.data().counts.sum() == 200000
    with pytest.raises(tdc.StateError, match="once|already"):
        stream.start()

    # Paced in tag time (10 ms of tags at 1/20 speed): run() waits without the GIL.
    paced = measure.TagStream.replay(str(path), real_time=True, speed=0.05)
    corr = measure.Correlation(paced, 1, 2, range=10e-9, bin_width=64 * UNIT)
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        paced.run()
    finally:
        stop.set()
        thread.join()
    assert corr.data().counts.sum() == 200000 and len(ticks) > 20
    with pytest.raises(FileNotFoundError):
        measure.TagStream.replay(str(tmp_path / "none_*.ttm"))
    with pytest.raises(ValueError):
        measure.StartStop(stream, 1, 1, bin_width=1e-9, bins=10)
    with pytest.raises(ValueError, match="mode"):
        measure.StartStop(stream, 0, 1, bin_width=1e-9, bins=10, mode="many")


# ---- the measurements beyond the first four, on pushed tags against a direct count ----

def merged(*channels):
    """(channel, time) arrays in time order (channel order at equal times) from
    {channel: raw times}."""
    ch = np.concatenate([np.full(len(t), c, "u1") for c, t in channels])
    t = np.concatenate([np.asarray(t, "u8") for _, t in channels])
    order = np.lexsort((ch, t))
    return ch[order], t[order]


def close(a, b, atol=0.0):
    return np.allclose(a, b, rtol=1e-9, atol=atol)


def case_markers(stream, rng):
    begins = np.arange(20, 220) * 10_000 + rng.integers(0, 1000, 200) * 2
    ends = begins + rng.integers(1, 2000, 200) * 2
    photons = np.sort(rng.integers(10**5, 3 * 10**6, 50_000)) * 2 + 1  # odd: never on a marker
    m = measure.MarkerCounts(stream, [1], begin=3, end=4)

    def check(d):
        want = [np.count_nonzero((photons > b) & (photons < e)) for b, e in zip(begins, ends)]
        assert d.windows == 200 and d.counts.shape == (1, 200)
        assert np.array_equal(d.counts[0], want)
        assert close(d.start_s, begins * UNIT) and close(d.length_s, (ends - begins) * UNIT)
    return m, merged((1, photons), (3, begins), (4, ends)), check


def case_hist2d(stream, rng):
    starts = np.sort(rng.integers(0, 10**7, 5000))
    x, y = np.sort(rng.integers(0, 10**7, 20_000)), np.sort(rng.integers(0, 10**7, 20_000))
    m = measure.Histogram2D(stream, 0, 1, 2, x_bin_width=16 * UNIT, x_bins=64,
                            y_bin_width=32 * UNIT, y_bins=32)

    def check(d):
        assert d.counts.shape == (64, 32) and len(d.x_edges_s) == 65 and len(d.y_edges_s) == 33
        assert d.starts == len(starts) and d.counts.sum() + d.missed == d.starts  # each once
        assert d.counts.sum() > 0
    return m, merged((0, starts), (1, x), (2, y)), check


def case_timediff(stream, rng):
    starts = np.sort(rng.integers(0, 10**7, 5000))
    stops = np.sort(rng.integers(0, 10**7, 20_000))
    sweeps = np.sort(rng.integers(0, 10**7, 6))
    m = measure.TimeDifferences(stream, 0, 1, 3, bin_width=8 * UNIT, bins=100, rows=4,
                                wrap=False)

    def check(d):
        assert d.counts.shape == (4, 100) and len(d.bin_edges_s) == 101
        assert d.sweeps == 6 and d.starts == len(starts)
        assert d.row_starts.sum() + d.starts_after_last_row == d.starts  # each start once
        assert d.starts_after_last_row == np.count_nonzero(starts > sweeps[3])
    return m, merged((0, starts), (1, stops), (3, sweeps)), check


def case_multitau(stream, rng):
    ch, t = pair_tags(10)  # channel 2 ten units after each tag of channel 1
    m = measure.MultiTau(stream, 1, 2, max_lag=1e-6, fine_bins=32)
    corr = measure.Correlation(stream, 1, 2, range=32 * UNIT, bin_width=UNIT)

    def check(d):
        # the finest level (one-unit bins) equals the linear correlation in one-unit bins
        fine = np.isclose(d.bin_width_s, UNIT, rtol=1e-9, atol=0)
        lags = np.rint(d.lag_s[fine] / UNIT).astype(int)
        c = corr.data()
        assert len(lags) >= 32 and lags.min() < 0
        assert np.array_equal(d.counts[fine], c.counts[lags + 32])
        assert d.counts[fine][lags == 10][0] == 20000
        assert d.counts_a == d.counts_b == 20000 and close(d.base_width_s, UNIT)
    return m, (ch[ch != 3], t[ch != 3]), check


def case_stability(stream, rng):
    sigma = 20  # units of white jitter on a 1000-unit period
    edges = 10**6 + np.arange(20_000) * 1000 + np.rint(rng.normal(0, sigma, 20_000)).astype(int)
    m = measure.FrequencyStability(stream, 0, period=1000 * UNIT)

    def check(d):
        # tau: periods of the edges' own period, the least-squares slope of 20000 edges: off
        # the nominal by their jitter, s sqrt(12 / N^3) (5 of it allowed)
        s = np.sqrt(sigma**2 + 1 / 12)
        assert d.edges == 20_000 and close(d.tau_s[0], d.measured_period_s)
        assert abs(d.measured_period_s - 1000 * UNIT) <= 5 * s * np.sqrt(12 / 20_000**3) * UNIT
        assert close(d.phase_s, (edges - edges[0] - np.arange(20_000) * 1000) * UNIT, 1e-6 * UNIT)
        # white phase noise, rounding to whole units included: ADEV(1 period) = sqrt3 s / tau;
        # 20000 terms give about 1 % statistical error
        s = np.sqrt(sigma**2 + 1 / 12) * UNIT
        assert abs(d.adev[0] / (np.sqrt(3) * s / d.tau_s[0]) - 1) < 0.05
    return m, merged((0, edges)), check


def case_log_startstop(stream, rng):
    starts = np.cumsum(rng.integers(10_000, 20_000, 2000)) * 2
    stops = np.sort(rng.integers(starts[0] // 2, starts[-1] // 2, 20_000)) * 2 + 1
    m = measure.LogStartStop(stream, 0, 1, first=10 * UNIT, last=5000 * UNIT, bins=40)

    def check(d):
        before = starts[np.searchsorted(starts, stops) - 1]
        delays = (stops - before)[np.searchsorted(starts, stops) > 0]
        assert len(d.bin_edges_s) == 42 and d.bin_edges_s[0] == 0 and d.starts == len(starts)
        assert d.counts.sum() == np.count_nonzero(delays < 5000)  # starts >= 20000 apart
        assert d.counts[0] == np.count_nonzero(delays < 10)
    return m, merged((0, starts), (1, stops)), check


def case_log_correlation(stream, rng):
    ch, t = pair_tags(40)
    m = measure.LogCorrelation(stream, 1, 2, first=5 * UNIT, last=2000 * UNIT, bins=30)

    def check(d):
        assert len(d.counts) == 61 and len(d.g2) == 61
        assert d.counts.sum() == 20000  # only each pair lies within 2000 units
        assert peak_holds(d, 40 * UNIT) and np.array_equal(m.g2()[0], d.g2)
    return m, (ch[ch != 3], t[ch != 3]), check


def case_flim(stream, rng):
    pixels, lines, span = 4, 3, 2000  # units per pixel; SYNC every 100 units
    photons, markers = [], {3: [], 4: [], 5: []}
    for frame in range(3):
        for y in range(lines):
            for x in range(pixels):
                at = 10**5 + ((frame * lines + y) * pixels + x) * span
                markers[3].append(at)
                if x == 0:
                    markers[4].append(at)
                if x == 0 and y == 0:
                    markers[5].append(at)
                if frame < 2:  # photon j of pixel (x, y) 10 + x units after its SYNC
                    photons += [at + 100 * j + 10 + x for j in range(1 + x + pixels * y)]
    syncs = np.arange(10**5 - 100, 10**5 + 3 * lines * pixels * span, 100)
    m = measure.FlimImage(stream, pixel=3, line=4, frame=5, photon=1, sync=0,
                          size=(pixels, lines), histogram_bins=20, histogram_bin_width=UNIT)

    def check(d):
        n = 1 + np.arange(pixels)[None, :] + pixels * np.arange(lines)[:, None]
        assert d.frames == 2 and d.counts.shape == (lines, pixels)
        assert np.array_equal(d.counts, 2 * n) and np.array_equal(d.frame_counts, n)
        arrival = np.broadcast_to((10 + np.arange(pixels)) * UNIT, (lines, pixels))
        assert close(d.mean_arrival_s, arrival)
        assert d.histograms.shape == (lines, pixels, 20)
        assert np.array_equal(d.histograms.sum(axis=2), d.counts)
        assert d.photons == 2 * n.sum() and d.outside == 0
    return m, merged((0, syncs), (1, photons), *markers.items()), check


@pytest.mark.parametrize("case", [case_markers, case_hist2d, case_timediff, case_multitau,
                                  case_stability, case_log_startstop, case_log_correlation,
                                  case_flim], ids=lambda c: c.__name__[5:])
def test_more_measurements_against_a_direct_count_of_pushed_tags(case):
    stream = measure.TagStream(UNIT)
    m, (ch, t), check = case(stream, np.random.default_rng(11))
    for at in range(0, len(t), 5000):  # batches, as a source delivers them
        stream.push(ch[at:at + 5000], t[at:at + 5000])
    stream.flush()
    check(m.data())
    m.clear()
    assert all(np.sum(v) == 0 for v in vars(m.data()).values() if isinstance(v, np.ndarray)
               and v.dtype == np.uint64)


def test_more_measurements_round_widths_and_refuse_bad_arguments():
    stream = measure.TagStream(UNIT)
    with pytest.warns(tdc.RoundingWarning, match="rounded"):
        td = measure.TimeDifferences(stream, 0, 1, 3, bin_width=6.4 * UNIT, bins=10, rows=2)
    assert close(td.bin_width, 6 * UNIT)
    with pytest.warns(tdc.RoundingWarning, match="window length"):
        mc = measure.MarkerCounts(stream, [1], begin=3, length=2.6 * UNIT)
    assert close(mc.length, 3 * UNIT)
    for bad in (lambda: measure.MarkerCounts(stream, [1], begin=3),
                lambda: measure.Histogram2D(stream, 0, 0, 2, UNIT, 10, UNIT, 10),
                lambda: measure.MultiTau(stream, 1, 2, max_lag=1e-6, lags_per_octave=0),
                lambda: measure.FlimImage(stream, 3, 4, 5, 1, 0, size=(0, 4)),
                lambda: measure.FrequencyStability(stream, 0, period=0),
                lambda: measure.LogStartStop(stream, 0, 1, first=1e-9, last=1e-10, bins=10)):
        with pytest.raises(ValueError):
            bad()


def test_multi_tau_and_log_bins_find_the_pair_delay_live(inst):
    stream = measure.TagStream.live(inst, channels=[1, 2])
    mt = measure.MultiTau(stream, 1, 2, max_lag=1e-3)
    log = measure.LogCorrelation(stream, 1, 2, first=100e-12, last=1e-6, bins=60)
    stream.run(time=0.2)
    d = mt.data()
    i = int(np.argmax(d.g2))
    # a pair spreads over the bins its level's bins span: within one and a half bins
    assert abs(d.lag_s[i] - PAIR_DELAY) <= 1.5 * d.bin_width_s[i] and d.g2[i] > 100
    assert np.all(np.diff(d.lag_s) > 0) and d.counts_a > 1000
    assert peak_holds(log.data(), PAIR_DELAY) and log.data().g2.max() > 100


@pytest.mark.parametrize("source", ["pushed", "replay", "live"])
def test_measurements_on_branches_give_what_they_give_on_the_stream(source, tmp_path, request):
    # Each branch runs on a thread of its own; its measurements see the stream's tags, virtual
    # channels and losses, and give exactly what the same measurements on the stream give.
    ch, t = pair_tags(1280)
    if source == "live":
        stream = measure.TagStream.live(request.getfixturevalue("inst"), channels=[1, 2, 3])
    elif source == "replay":
        write_ttm(tmp_path / "pair.ttm", ch, t)
        stream = measure.TagStream.replay(str(tmp_path / "pair.ttm"))
    else:
        stream = measure.TagStream(UNIT, reorder_window=0)
    both = stream.combined([2, 3])

    def three(s):
        return [measure.Correlation(s, 1, both, range=64 * 40 * UNIT, bin_width=64 * UNIT),
                measure.CountRate(s, [1, 2, 3, both]),
                measure.MultiTau(s, 1, 2, max_lag=1e-6)]

    direct = three(stream)
    on_branches = [three(stream.branch()) for _ in range(2)]
    if source == "pushed":
        half = len(t) // 2
        stream.push(ch[:half], t[:half])
        stream.add_lost(100)
        stream.push(ch[half:], t[half:])
        stream.flush()
    else:
        stream.run(time=0.3 if source == "live" else None)
    for measured in on_branches:
        for a, b in zip(direct, measured):
            da, db = a.data(), b.data()
            assert np.array_equal(da.counts, db.counts), type(a).__name__
            assert a.losses == b.losses
    assert direct[1].data().counts[0] > 0
    if source == "pushed":
        assert direct[1].losses.tags == 100


def test_a_branch_is_run_through_its_stream_and_taken_before_the_tags_flow():
    stream = measure.TagStream(UNIT)
    branch = stream.branch()
    with pytest.raises(RuntimeError, match="a branch is fed by the stream it was taken from"):
        branch.push(np.array([1], dtype="u1"), np.array([5], dtype="u8"))
    with pytest.raises(RuntimeError, match="take the branches of the stream this one is fed"):
        branch.branch()
    stream.push(np.array([1], dtype="u1"), np.array([5], dtype="u8"))
    with pytest.raises(RuntimeError, match="branches are taken before the tags flow"):
        stream.branch()
    with pytest.raises(RuntimeError, match="virtual channels are added before the tags flow"):
        branch.delayed(1, 0)
