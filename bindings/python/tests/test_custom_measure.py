"""tdc.measure.Custom: a measurement written in Python, with the guide's Numba example
(docs/guide/custom_histogram.py) as the measurement under test: the same histogram as the
built-in StartStop, live and replayed, state kept between batches, losses, errors that end the
run, and the parts of a run merged."""

import importlib.util
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import tdc
from tdc import measure

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "docs" / "guide" / "custom_histogram.py"
WIDTH, BINS = 32, 8192  # time units: 1.02 us of the current preset's 3.9 ps units


@pytest.fixture(scope="module")
def example():
    """The guide's example file, imported as it stands (numba compiles on first use)."""
    pytest.importorskip("numba")
    found = importlib.util.spec_from_file_location("custom_histogram", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # importable by name, as pickle (and a cluster) needs
    found.loader.exec_module(module)
    yield module
    del sys.modules[found.name]


def pair(example, stream):
    """The example's histogram and the built-in one with the same bins, on one stream."""
    mine = example.StartStopHistogram(stream, 0, 1, width=WIDTH, bins=BINS)
    builtin = measure.StartStop(stream, 0, 1, bin_width=WIDTH * stream.unit, bins=BINS,
                                mode="single")
    return mine, builtin


def test_the_guides_example_runs(example):
    assert example.main() == 0


def test_custom_histogram_equals_the_built_in_one_live_and_on_the_recording(example, inst,
                                                                           tmp_path):
    path = tmp_path / "run.ttm"
    live = measure.TagStream.live(inst, channels=[0, 1], record=path)
    mine, builtin = pair(example, live)
    live.run(time=0.2)
    replay = measure.TagStream.replay(str(path))
    mine_again, builtin_again = pair(example, replay)
    replay.run()

    expected = builtin.data().counts
    assert expected.sum() > 1000  # SYNC at 1 MHz, channel 1 at 100 kHz
    assert np.array_equal(mine.result(), expected)
    assert np.array_equal(mine_again.result(), builtin_again.data().counts)
    assert np.array_equal(mine_again.result(), expected)  # the same tags replayed
    for m, b in ((mine, builtin), (mine_again, builtin_again)):
        d = m.data()
        assert d.result is m.result() and d.duration_s == b.duration > 0
        assert (d.lost_tags, d.lost_time_exact) == (b.losses.tags, b.losses.exact)


class Recorder(measure.Custom):
    """Keeps what each call received."""

    def __init__(self, stream, fail_at=None):
        super().__init__(stream)
        self.batches, self.lost_calls, self.fail_at = [], [], fail_at

    def process(self, channel, edge, time):
        if len(self.batches) == self.fail_at:
            raise ZeroDivisionError("a fault in the user's process()")
        self.batches.append((channel, edge, time))

    def lost(self, tags):
        self.lost_calls.append(tags)

    def result(self):
        return len(self.batches)


@pytest.mark.parametrize("batches", [
    # Starts (channel 0) at 100, 200 and 400 units, stops (channel 1) at 260, 300 and 1000.
    [[100, 200, 260, 300, 400], [1000]],       # start 400 waits into the next batch
    [[100, 200], [260, 300, 400], [1000]],     # start 200 meets its stop a batch later
    [[100], [200, 260], [300], [400], [1000]],  # start 200 replaces a waiting one
])
def test_state_is_kept_between_batches(example, batches):
    starts = {100, 200, 400}
    stream = measure.TagStream(1e-12)
    hist = example.StartStopHistogram(stream, 0, 1, width=32, bins=64)
    seen = Recorder(stream)
    stream.add_lost(5)
    for times in batches:
        # Two tags of channel 5 close each push: the streams on the way hold back their newest
        # tags (a tag of the same time may still come), so the others pass as pushed.
        time = np.array(times + [times[-1] + 1, times[-1] + 2], np.uint64)
        channel = np.array([0 if t in starts else 1 for t in times] + [5, 5], np.uint8)
        stream.push(channel, time)
    stream.flush()

    assert [[t for c, t in zip(ch, time) if c != 5] for ch, _, time in seen.batches
            if (ch != 5).any()] == batches
    expected = np.zeros(64, np.uint64)
    expected[60 // 32] = expected[600 // 32] = 1  # 200 -> 260, 400 -> 1000; 300 finds none
    assert np.array_equal(hist.result(), expected)
    got = [np.concatenate(parts) for parts in zip(*seen.batches)]
    # Exact integer times in the stream's units; edges as pushed (rising by default).
    assert [a.dtype for a in got] == [np.uint8, np.uint8, np.int64]
    assert list(got[2][got[0] != 5]) == sum(batches, []) and (got[1] == 1).all()
    assert not any(a.flags.writeable for batch in seen.batches for a in batch)
    # The losses reach the hook and the result.
    assert seen.lost_calls == [5] and seen.losses.tags == 5 and not seen.data().lost_time_exact


@pytest.mark.parametrize("source", ["push", "replay", "live"])
def test_an_error_in_process_ends_the_run_and_reaches_the_caller(inst, tmp_path, source):
    if source == "push":
        stream = measure.TagStream(1e-12)
        bad = Recorder(stream, fail_at=1)
        with pytest.raises(ZeroDivisionError) as info:
            # Raised by the push after the failing batch, or by flush() at the latest.
            for t in range(10, 100, 10):
                stream.push(np.array([1, 1], np.uint8), np.array([t, t + 1], np.uint64))
            stream.flush()
    else:
        if source == "replay":
            path = tmp_path / "run.ttm"
            rec = measure.TagStream.live(inst, channels=[0, 1], record=path)
            rec.run(time=0.05)
            stream = measure.TagStream.replay(str(path))
        else:
            stream = measure.TagStream.live(inst, channels=[0, 1])
        bad = Recorder(stream, fail_at=0)
        rate = measure.CountRate(stream, [0, 1])
        stream.start()
        with pytest.raises(ZeroDivisionError) as info:
            # Ends at once: a live stream that went on would time out and raise nothing.
            stream.wait(timeout=120)
        assert not stream.running
        stream.stop()  # raised once: stopping again is quiet
        assert rate.data().counts.sum() > 0  # the other measurements keep their data
    assert bad.result() == (1 if source == "push" else 0)
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "process" in frames  # the user's traceback


def test_process_waiting_for_its_own_stream_is_refused_not_a_hang():
    class Flusher(measure.Custom):
        def process(self, channel, edge, time):
            self.stream.flush()  # would wait for this very call to end

    stream = measure.TagStream(1e-12)
    flusher = Flusher(stream)  # noqa: F841 - kept alive
    with pytest.raises(tdc.StateError, match="can't wait for the stream's tags"):
        stream.push(np.array([1, 1], np.uint8), np.array([10, 20], np.uint64))
        stream.flush()


def test_parts_of_a_run_merge_into_the_whole_and_travel_pickled(example):
    starts = np.arange(0, 100_000, 1000, dtype=np.uint64)
    channel = np.repeat(np.array([[0, 1]], np.uint8), len(starts), axis=0).ravel()
    time = np.stack([starts, starts + (starts // 1000) % 50 * 7 + 3], axis=1).ravel()

    def run(part, lost):
        stream = measure.TagStream(1e-12)
        h = example.StartStopHistogram(stream, 0, 1, width=4, bins=128)
        stream.add_lost(lost)
        stream.push(channel[part], time[part])
        stream.flush()
        return h

    whole = run(slice(None), 3)
    half = len(channel) // 2
    parts = [pickle.loads(pickle.dumps(run(slice(0, half), 1))),
             pickle.loads(pickle.dumps(run(slice(half, None), 2)))]
    durations = [p.duration for p in parts]
    assert all(d > 0 for d in durations)
    merged = example.StartStopHistogram.combine(parts)
    assert np.array_equal(merged.result(), whole.result()) and whole.result().sum() == 100
    assert merged.losses.tags == 3 and merged.data().lost_tags == 3
    assert merged.duration == pytest.approx(sum(durations))


def test_a_subclass_that_skips_custom_init_is_refused():
    class Bad(measure.Custom):
        def __init__(self, stream):
            self.counts = 0

    with pytest.raises(TypeError, match="must call Custom.__init__"):
        Bad(measure.TagStream(1e-12))


EXIT_SCRIPT = textwrap.dedent("""
    import sys, threading
    import tdc
    from tdc import measure

    class Seen(measure.Custom):
        def __init__(self, stream):
            super().__init__(stream)
            self.tags = 0
        def process(self, channel, edge, time):
            self.tags += len(time)

    inst = tdc.open(sim="current")
    stream = measure.TagStream.live(inst, channels=[0, 1])
    seen = Seen(stream)
    if sys.argv[1] == "thread":
        threading.Thread(target=stream.run, kwargs={"time": 600}, daemon=True).start()
    else:
        stream.start()
    while seen.tags < 1000:
        threading.Event().wait(0.01)
    print("leaving", flush=True)
""")


@pytest.mark.parametrize("runner", ["main", "thread"])
def test_the_interpreter_exits_while_a_custom_measurement_runs(runner):
    # The measurement's thread may be waiting for the GIL, or holding the stream, at exit.
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, runner], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "leaving" in done.stdout, done.stderr
