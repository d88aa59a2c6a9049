"""Counters, histograms and time tags on the virtual instrument: results against its signals,
callbacks on library threads, Ctrl-C, and the time-tag files."""

import _thread
import sys
import threading
import time

import numpy as np
import pytest

import tdc

# Rates of the instrument's signals (Hz) on channels with plain Poisson or periodic events.
RATES = {0: 1e6, 1: 1e5, 3: 5e4, 7: 8e4}
PAIR_DELAY = 5e-9  # channel 2 fires this long after channel 1


def within_statistics(count, expected):
    return abs(count - expected) <= 5 * np.sqrt(expected) + 0.01 * expected


def test_counts_match_the_signal_rates(inst):
    counts = inst.counts(time=0.1)
    assert counts.dtype == np.uint32 and len(counts) == inst.tdc.channel_count
    for channel, rate in RATES.items():
        assert within_statistics(counts[channel], rate * 0.1), (channel, counts)
    assert inst.counter().integration_time == pytest.approx(0.1)


def test_counter_callback_gets_every_integration(inst):
    counter = inst.counter()
    blocks = []
    done = threading.Event()

    def on_block(counts, seconds):
        blocks.append((counts.copy(), seconds, threading.current_thread()))
        if len(blocks) == 3:
            done.set()

    counter.start(on_block, time=0.02)
    try:
        assert done.wait(10)
        with pytest.raises(tdc.StateError, match="stop"):
            counter.counts()
    finally:
        counter.stop()
    count, seconds, thread = blocks[-1]
    assert thread is not threading.main_thread()
    assert seconds == pytest.approx(0.02)
    assert within_statistics(count[1], RATES[1] * seconds)
    after = len(blocks)
    assert counter.counts(time=0.01)[1] > 0  # usable again after stop()
    assert len(blocks) == after  # and the callback no longer runs


def test_a_callback_that_raises_is_reported_and_counting_goes_on(inst, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    calls = threading.Semaphore(0)

    def broken(counts, seconds):
        calls.release()
        raise ZeroDivisionError("in the callback")

    counter = inst.counter()
    counter.start(broken, time=0.01)
    try:
        for _ in range(3):
            assert calls.acquire(timeout=10)
    finally:
        counter.stop()
    assert len(reported) >= 2
    assert all(isinstance(e, ZeroDivisionError) for e in reported)


def test_stop_while_a_slow_callback_wants_the_gil_does_not_deadlock(inst):
    counter = inst.counter()
    entered = threading.Event()

    def slow(counts, seconds):
        entered.set()
        x = 0
        for i in range(200_000):  # holds the GIL for a while
            x += i

    counter.start(slow, time=0.005)
    assert entered.wait(10)
    counter.stop()  # the main thread holds the GIL when it calls stop()


def test_histogram_peak_at_the_pair_delay(inst):
    h = inst.histogrammer()
    h.configure(ref=1, meas=(2, "rising"), start=0, stop=20e-9, bin_width=100e-12)
    start, width, stop = h.bounds
    assert (start, stop) == pytest.approx((0, 20e-9), abs=inst.tdc.lsb)
    lsbs = round(width / inst.tdc.lsb)  # the hardware's bin width: a power of two of LSB
    assert lsbs & (lsbs - 1) == 0 and width <= 100e-12
    assert h.ref == (1, tdc.Edge.RISING) and h.meas == (2, tdc.Edge.RISING)
    result = h.acquire(time=0.2)
    counts, edges = result
    assert counts.dtype == np.uint64 and len(edges) == len(counts) + 1 == h.used_bins + 1
    assert result.time == pytest.approx(0.2)
    peak = np.argmax(counts)
    assert edges[peak] - width <= PAIR_DELAY <= edges[peak + 1] + width
    # about 30 % of channel 1's events are followed by one on channel 2
    assert within_statistics(counts.sum(), 0.3 * RATES[1] * 0.2)


def test_histogram_group_acquires_together_and_owns_its_members(inst):
    a, b = inst.histogrammers[:2]
    a.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=1e-9)
    b.configure(ref=1, meas=2, start=0, stop=10e-9, bin_width=1e-9)
    with tdc.HistogramGroup([b, a]) as group:
        with pytest.raises(tdc.StateError, match="group"):
            a.acquire(time=0.1)
        rb, ra = group.acquire(time=0.2)
    assert (len(ra.counts), len(rb.counts)) == (20, 10)
    for r in (ra, rb):
        assert r.time == pytest.approx(0.2)
        assert r.edges[np.argmax(r.counts)] == pytest.approx(PAIR_DELAY)
    assert a.acquire(time=0.05).counts.sum() > 0  # free again after the group


def test_histogram_group_refusals_and_ctrl_c_partial(inst):
    a, b = inst.histogrammers[:2]
    for h in (a, b):
        h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=1e-9)
    with pytest.raises(ValueError, match="at least one"):
        tdc.HistogramGroup([])
    with pytest.raises(ValueError, match="twice"):
        tdc.HistogramGroup([a, a])
    with tdc.open(sim="current") as other:
        with pytest.raises(ValueError, match="one instrument"):
            tdc.HistogramGroup([a, other.histogrammer()])
    assert a.acquire(time=0.02).time == pytest.approx(0.02)  # refused groups released a
    with tdc.HistogramGroup([a, b]) as group:
        interrupt_main_after(1.0)  # after the first window of at most 0.75 s
        with pytest.raises(KeyboardInterrupt) as interrupted:
            group.acquire(time=600)
        partial = interrupted.value.partial
        assert len(partial) == 2 and all(isinstance(p, tdc.Histogram) for p in partial)
        for p in partial:  # what the windows completed before Ctrl-C hold, and their time
            assert p.time > 0 and within_statistics(p.counts.sum(), 0.3 * RATES[1] * p.time)
        assert not a.running and not b.running
        assert [len(r.counts) for r in group.acquire(time=0.05)] == [20, 20]


def interrupt_main_after(seconds):
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    return timer


def test_ctrl_c_interrupts_a_long_histogram(inst):
    h = inst.histogrammer()
    h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=1e-9)
    started = time.monotonic()
    interrupt_main_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        h.acquire(time=600)
    assert time.monotonic() - started < 30
    assert not h.running
    assert h.acquire(time=0.05).time == pytest.approx(0.05)


@pytest.mark.parametrize("after, windows", [(0.2, 0), (1.0, 1)])
def test_ctrl_c_partial_histogram_time_is_that_of_its_counts(inst, after, windows):
    # A long acquisition runs in windows of 0.75 s: Ctrl-C keeps the windows completed.
    h = inst.histogrammer()
    h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=1e-9)
    h.acquire(time=0.8)  # two windows: the accumulator has a window number from before
    interrupt_main_after(after)
    with pytest.raises(KeyboardInterrupt) as interrupted:
        h.acquire(time=600)
    partial = interrupted.value.partial
    assert partial.time == pytest.approx(windows * 0.75, abs=1e-6)
    assert within_statistics(partial.counts.sum(), 0.3 * RATES[1] * partial.time)


def test_ctrl_c_interrupts_a_time_tag_stream(inst):
    ttm = inst.timetagger()
    interrupt_main_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        with ttm.stream(channels=[1]) as tags:
            for _ in tags:
                pass
    with ttm.stream(channels=[1], duration=0.05) as tags:  # the tagger is free again
        assert sum(len(b) for b in tags) > 0


@pytest.mark.parametrize("closing", ["instrument", "stream"])
def test_close_from_another_thread_ends_an_iteration(closing):
    inst = tdc.open(sim="current")
    stream = inst.timetagger().stream(channels=[1])
    first = threading.Event()
    batches = []

    def read():
        for batch in stream:
            batches.append(batch)
            first.set()

    reader = threading.Thread(target=read)
    reader.start()
    assert first.wait(10)
    (inst if closing == "instrument" else stream).close()
    reader.join(10)
    assert not reader.is_alive(), "the iteration did not end"
    inst.close()


def test_time_tags_of_the_right_channels_and_rate(inst):
    ttm = inst.timetagger()
    duration = 0.3
    batches = []
    with ttm.stream(channels={1: "rising", 3: tdc.Edge.RISING}, duration=duration,
                    unit="s") as tags:
        for batch in tags:
            batches.append(batch)
    tags = np.concatenate(batches)
    assert tags.dtype.names == ("channel", "edge", "time") and tags.dtype == tdc.TAG_DTYPE
    assert set(np.unique(tags["channel"])) == {1, 3}
    assert np.all(tags["edge"] == tdc.Edge.RISING)
    span = tags["time"][-1] - tags["time"][0]
    assert duration * 0.8 < span < duration * 1.5
    for channel in (1, 3):
        times = tags["time"][tags["channel"] == channel]
        assert np.all(np.diff(times) > 0)
        assert within_statistics(len(times), RATES[channel] * span)


def test_raw_time_tags_are_lsb_units(inst):
    with inst.timetagger().stream(channels=[1], duration=0.05, unit="raw") as tags:
        raw = np.concatenate(list(tags))
    assert raw.dtype == tdc.TAG_DTYPE_RAW and raw["time"].dtype == np.uint64
    assert np.all(np.diff(raw["time"].astype(np.int64)) > 0)


def test_time_tag_callback(inst):
    ttm = inst.timetagger()
    got = []
    ttm.start(lambda batch: got.append(batch), channels=[7])
    time.sleep(0.1)  # an acquisition of some length: nothing to wait for
    ttm.stop()
    delivered = sum(len(b) for b in got)
    assert delivered == ttm.captured > 0
    assert all(set(np.unique(b["channel"])) <= {7} for b in got)
    with pytest.raises(tdc.StateError, match="running"):
        ttm.start(lambda batch: None)
        ttm.start(lambda batch: None)
    ttm.stop()


def test_time_tag_file_round_trip(inst, tmp_path):
    path = tmp_path / "run.ttm"
    summary = inst.timetagger().record(str(path), time=0.2, channels=[1, 2])
    assert summary["files"] == [str(path)] and not summary["failed"]
    tags = tdc.read_timetags(str(path), unit="s")
    assert len(tags) == summary["records"] > 0
    assert set(np.unique(tags["channel"])) == {1, 2}
    raw = tdc.read_timetags(str(path), unit="raw")
    assert np.allclose(tags["time"], raw["time"] * inst.tdc.lsb, rtol=1e-12, atol=0)
    chunks = list(tdc.iter_timetags(str(path), chunk_size=1000, unit="s"))
    assert all(len(c) <= 1000 for c in chunks)
    assert np.array_equal(np.concatenate(chunks), tags)
    with tdc.TimeTagFile(str(path)) as f:
        header = f.header
        assert header["final"] and header["lost_events"] == 0
        assert header["channel_count"] == inst.tdc.channel_count
        assert f.record_count == len(tags)


def test_a_recording_never_replaces_a_file_of_an_earlier_one(inst, tmp_path):
    from tdc import measure

    tagger = inst.timetagger()
    earlier = tmp_path / "ser_002.ttm"
    earlier.write_bytes(b"earlier")
    pattern = str(tmp_path / "ser_{:03d}.ttm")
    with pytest.raises(FileExistsError, match="ser_002.ttm exists"):
        tagger.record(pattern, time=0.05, max_files=5, max_file_size=1000)
    with pytest.raises(FileExistsError, match="ser_002.ttm exists"):
        measure.TagStream.live(tagger, record=pattern, max_files=5)
    assert earlier.read_bytes() == b"earlier" and not (tmp_path / "ser_000.ttm").exists()
    with pytest.raises(ValueError, match="at most 20"):
        tagger.record(str(tmp_path / "x{:>1000000000}.ttm"), time=0.05, max_files=2)
    summary = tagger.record(pattern, time=0.05, max_files=5, max_file_size=1000, overwrite=True)
    assert summary["files"][0] == str(tmp_path / "ser_000.ttm") and not summary["failed"]


def test_csv_recording(inst, tmp_path):
    path = tmp_path / "run.csv"
    summary = inst.timetagger().record(str(path), time=0.05, format="csv", channels=[3])
    lines = path.read_text().splitlines()
    assert sum(1 for line in lines if line.startswith("3,R,")) == summary["records"] > 0


@pytest.mark.parametrize("name, fmt, match", [
    ("x.h5", "binary", r"x.h5: its extension .h5 is for Photon-HDF5 files, not binary"),
    ("x.csv", "binary", r"x.csv: its extension .csv is for CSV files, not binary"),
    ("x.ttm", "csv", r"x.ttm: its extension .ttm is for binary files, not CSV"),
    ("x.h5", None, r"x.h5: record\(\) writes binary or CSV files, not Photon-HDF5"),
])
def test_a_format_that_the_name_contradicts_is_refused_before_a_file_is_made(inst, tmp_path, name,
                                                                             fmt, match):
    with pytest.raises(ValueError, match=match):
        inst.timetagger().record(str(tmp_path / name), time=0.05, format=fmt, channels=[3])
    assert list(tmp_path.iterdir()) == []


def test_the_format_follows_the_extension_when_none_is_given(inst, tmp_path):
    summary = inst.timetagger().record(str(tmp_path / "run.csv"), time=0.05, channels=[3])
    assert (tmp_path / "run.csv").read_text().startswith("#")
    assert summary["records"] > 0
    inst.timetagger().record(str(tmp_path / "run.ttm"), time=0.05, channels=[3])
    assert len(tdc.read_timetags(str(tmp_path / "run.ttm"))) > 0


def test_long_calls_release_the_gil(inst):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        inst.histogrammer().acquire(time=0.3)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 20


def test_stopping_from_the_own_callback_is_refused_not_a_deadlock(inst, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))
    counter = inst.counter()
    called = threading.Event()

    def stops_itself(counts, seconds):
        try:
            counter.stop()
        finally:
            called.set()

    counter.start(stops_itself, time=0.01)
    try:
        assert called.wait(10)
    finally:
        counter.stop()
    assert isinstance(reported[0], tdc.StateError) and "callback" in str(reported[0])


def test_interpreter_exit_with_a_running_callback(tmp_path):
    import os
    import subprocess

    script = (
        "import tdc\n"
        "counter = tdc.open(sim='current').counter()\n"  # only the module keeps it open
        "counter.start(lambda counts, seconds: None, time=0.005)\n"
        "tdc.open(sim='current').timetagger().start(lambda batch: None)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ), timeout=60,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
