"""Publishing tags and histograms to subscribers, publisher and subscriber in one process."""

import _thread
import threading

import numpy as np
import pytest

import tdc

if not hasattr(tdc, "Publisher"):
    pytest.skip("built without the publishing library", allow_module_level=True)


@pytest.fixture(params=["tcp", "ipc"])
def pair(request, tmp_path):
    bind = "tcp://127.0.0.1:*" if request.param == "tcp" else f"ipc://{tmp_path}/publish"
    with tdc.Publisher(bind) as pub, tdc.Subscriber(pub.endpoint, timeout=30) as sub:
        assert pub.wait_for_subscribers(1, timeout=30)
        yield pub, sub


def test_batches_of_a_local_stream_arrive_unchanged(inst, pair):
    pub, sub = pair
    with inst.timetagger().stream(channels=[1, 3], duration=0.05) as stream:
        sent = [b for b in stream if len(b)]
    for b in sent:
        pub.publish(b, lost=7)
    pub.publish_end(lost=7)
    received = list(sub)
    assert len(received) == len(sent) > 0
    for s, r in zip(sent, received):
        assert isinstance(r, tdc.TagBatch) and r.dtype == tdc.TAG_DTYPE_INT
        assert r.time_unit == s.time_unit == inst.tdc.lsb
        np.testing.assert_array_equal(r, s)
    total = sum(len(b) for b in sent)
    assert sub.end == {"tag_messages": len(sent), "tags": total, "lost": 7,
                       "histogram_messages": 0}
    assert sub.lost == 7 and sub.ended and "ended" in repr(sub)
    assert sub.counts["tags_received"] == total and sub.counts["tags_missed"] == 0
    assert pub.tags_published == total


def test_publish_timetags_streams_an_acquisition(inst, pair):
    pub, sub = pair
    summary = pub.publish_timetags(inst.timetagger(), duration=0.1, channels=[1])
    batches = list(sub)
    tags = tdc.concatenate(batches)
    assert summary["tags"] == len(tags) == sub.end["tags"] > 0
    assert summary["batches"] == len(batches)
    assert set(np.unique(tags["channel"])) == {1}
    assert np.all(np.diff(tags["time"]) > 0)
    # Channel 1 fires at 100 kHz (Poisson): the tags cover their own time span without a gap,
    # however long the acquisition ran on a busy machine.
    span = (int(tags["time"][-1]) - int(tags["time"][0])) * inst.tdc.lsb
    expected = 100e3 * span
    assert abs(len(tags) - expected) <= 5 * np.sqrt(expected)


def test_histograms_are_published_with_their_edges(inst, pair):
    pub, sub = pair
    h = inst.histogrammer()
    h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=1e-9)
    acquired = h.acquire(time=0.05)
    pub.publish_histogram(acquired)
    windows = []
    h.start(windows.append, window=0.02, windows=1)
    assert h.wait(timeout=30)
    pub.publish_histogram(windows[0])
    first, second = sub.next(timeout=30), sub.next(timeout=30)
    assert isinstance(first, tdc.PublishedHistogram)
    np.testing.assert_array_equal(first.counts, acquired.counts)
    np.testing.assert_allclose(first.edges, acquired.edges, atol=1e-15)
    assert not first.running and "last" in repr(first)
    assert second.window == windows[0].window and second.running
    np.testing.assert_array_equal(second.counts, windows[0].counts)


def test_ctrl_c_ends_publishing_and_the_subscribers_learn_it(inst, pair):
    pub, sub = pair
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    with pytest.raises(KeyboardInterrupt) as interrupted:
        pub.publish_timetags(inst.timetagger(), duration=600, channels=[1])
    partial = interrupted.value.partial
    assert sum(len(b) for b in sub) == partial["tags"] == sub.end["tags"] > 0


def test_refusals(pair):
    pub, sub = pair
    with pytest.raises(ValueError, match="CURVE keys"):
        tdc.Publisher("tcp://0.0.0.0:*")
    seconds = tdc.concatenate([]).astype(tdc.TAG_DTYPE)
    with pytest.raises(ValueError, match="unit 'int' or 'raw'"):
        pub.publish(seconds)
    bad = tdc._tag_batch(np.zeros(1, dtype=tdc.TAG_DTYPE_INT), 1e-12)
    with pytest.raises(ValueError, match="edge 0"):
        pub.publish(bad)
    with pytest.raises(TypeError, match="timetagger"):
        pub.publish_timetags(pub, duration=1)  # type: ignore[arg-type]
    assert sub.next(timeout=0.05) is None
    quiet = tdc.Subscriber(pub.endpoint, timeout=0.05)
    with pytest.raises(tdc.TimeoutError, match="nothing published"):
        next(iter(quiet))
    quiet.close()


def test_close_from_another_thread_ends_an_iteration(pair):
    pub, sub = pair
    forever = tdc.Subscriber(pub.endpoint)  # no timeout
    threading.Timer(0.2, forever.close).start()
    with pytest.raises(tdc.StateError, match="closed"):
        next(iter(forever))
