"""A group of two virtual instruments as one (tdc.open_group, tdc.measure.TagStream.group): the
merged stream holds both instruments' tags in time order on the group's channels, channel texts
and options out of range are refused naming them, a disconnect ends the run with
tdc.DisconnectedError naming the instrument, and a closed group is refused as a closed instrument
is.

Most tests run the instruments on the manual clock (time_scale=0), stepped together by
group.advance(), so that what they deliver is known without waiting on the host's clock.
"""
import json

import numpy as np
import pytest

import tdc
from tdc import measure

TWO = ["sim:current", "sim:current"]


def _manual(addresses=TWO, **options):
    options.setdefault("time_scale", 0)
    return tdc.open_group(addresses, **options)


def _per_instrument(group, data):
    """The tags of data (a Tags result) split by instrument: {index: channels}."""
    return {i: data.channel[data.channel // group.stride == i] for i in range(len(group))}


def test_the_merged_stream_holds_both_instruments_in_time_order_on_the_group_channels():
    with _manual() as group:
        assert (len(group), group.stride, group.time_base) == (2, 8, "none")
        assert group.channel("1:3") == 11 and group.channel_name(11) == "1:3"
        stream = group.stream(["0:1", "0:3", group.channel("1:1")])
        assert stream.unit == group.unit_s and stream.group_of is group
        tags = measure.Tags(stream)
        rate = measure.CountRate(stream, [1, 3, 9])
        stream.start()
        assert group.running
        group.advance(0.02)
        stream.stop()

        d = tags.data()
        status = group.status()
        assert np.all(np.diff(d.time.astype(np.int64)) >= 0), "the merged stream is out of order"
        assert stream.out_of_order == 0
        assert set(np.unique(d.channel)) == {1, 3, 9}
        per = _per_instrument(group, d)
        assert [len(per[i]) for i in range(2)] == [s["tags"] for s in status]
        assert all(s["tags"] > 0 for s in status)
        assert list(rate.data().counts) == [np.count_nonzero(d.channel == c) for c in (1, 3, 9)]
        assert [s["first_channel"] for s in status] == [0, 8]
        assert [s["lost"] for s in status] == [0, 0] and stream.lost == 0
        assert status[0]["serial"] != status[1]["serial"]
        described = json.loads(group.describe())
        assert described["time_base"] == "none"
        assert [i["serial"] for i in described["instruments"]] == [s["serial"] for s in status]
        assert group.error == ""


def test_a_group_stream_runs_like_a_live_one():
    # The preset's own pace: run(time) starts, waits and stops, as for one instrument.
    with tdc.open_group(TWO) as group:
        stream = measure.TagStream.group(group, {"0:1": tdc.Edge.RISING, "1:3": "rising"})
        rate = measure.CountRate(stream, [group.channel("0:1"), group.channel("1:3")])
        with pytest.raises(ValueError, match="needs the time"):
            stream.run()
        stream.run(time=0.05)
        counts = rate.data().counts
        assert counts[0] > 0 and counts[1] > 0
        assert not stream.running and not group.running


def test_channel_texts_and_options_out_of_range_are_refused_naming_them():
    with _manual() as group:
        for bad in ["2:0", "0:8", "1", "a:b", ""]:
            with pytest.raises(ValueError, match=f"'{bad}'"):
                group.channel(bad)
        with pytest.raises(ValueError, match="'0:9'"):
            group.stream(["0:9"])
        with pytest.raises(ValueError, match="group channel 16 is not in 0-15"):
            group.stream([16])
        with pytest.raises(TypeError, match="bool"):
            group.stream([True])
        with pytest.raises(TypeError, match="a list of group channels"):
            group.stream("0:1")
        with pytest.raises(ValueError, match="16 is not in 0-15"):
            group.channel_name(16)
    for options, says in [
        ({"time_base": "shared"}, "shared"),
        ({"first_edge": "soon"}, "first_edge"),
        ({"reference_input": 200}, "reference_input"),
        ({"silent_after": -1}, "silent_after"),
        ({"capacity": 0}, "capacity"),
        ({"time_scale": -1}, "time_scale"),
    ]:
        with pytest.raises(ValueError, match=says):
            _manual(**options)
    with pytest.raises(ValueError, match="^instrument group: no "):
        tdc.open_group([])


def test_a_disconnect_ends_the_run_naming_the_instrument_and_keeps_what_came_before(tmp_path):
    description = json.loads(tdc._tdc._preset_json("current"))
    description["faults"] = {"disconnect_at_s": 0.005}
    path = tmp_path / "going.json"
    path.write_text(json.dumps(description))
    with _manual(["sim:current", f"sim:{path}"]) as group:
        stream = group.stream(["0:1", "1:1"])
        tags = measure.Tags(stream)
        stream.start()
        group.advance(0.02)
        assert stream.wait(20), "the group's run did not end when an instrument went away"
        serial = group.status()[1]["serial"]
        with pytest.raises(tdc.DisconnectedError) as gone:
            stream.stop()
        assert str(path) in str(gone.value) and serial in str(gone.value)
        assert serial in group.error
        status = group.status()
        assert status[1]["disconnected"] and not status[0]["disconnected"]
        # Everything the instrument that went delivered is in the stream.
        per = _per_instrument(group, tags.data())
        assert len(per[1]) == status[1]["tags"] > 0


def test_a_closed_group_is_refused_as_a_closed_instrument_is():
    group = _manual()
    stream = group.stream(["0:1", "1:1"])
    stream.start()
    group.advance(0.002)
    group.close()  # stops the run first
    assert group.closed
    with pytest.raises(tdc.StateError, match="^the instrument is closed$"):
        stream.wait(1)
    for call in [lambda: group.channel("0:1"), lambda: group.status(), lambda: group.unit_s,
                 lambda: group.describe(), lambda: group.advance(0.001), lambda: group.stream()]:
        with pytest.raises(tdc.StateError) as closed:
            call()
        assert str(closed.value) == "the instrument is closed"
    group.close()  # harmless again


def test_a_pair_across_the_virtual_group_peaks_at_its_fibre_delay_locked_by_default_numbering():
    """pair2's instruments run 50 ppm apart; locked to their 10 MHz reference, with the edges
    numbered as a virtual group's by default (first_edge "auto"), the pair split across them
    peaks at the fibre's 50 ns within a bin."""
    with _manual(["sim:pair2/0", "sim:pair2/1"], time_base="reference",
                 reference_input=7) as group:
        assert json.loads(group.describe())["first_edge"] == "raw"
        stream = group.stream(["0:1", "1:1"])
        corr = measure.Correlation(stream, group.channel("0:1"), group.channel("1:1"),
                                   range=100e-9, bin_width=4 * group.unit_s)
        stream.start()
        group.advance(0.1)
        stream.stop()
        d = corr.data()
        edges = np.asarray(d.bin_edges_s)
        centres = (edges[:-1] + edges[1:]) / 2
        near = np.abs(centres - centres[int(np.argmax(d.counts))]) <= 500e-12
        counts = np.asarray(d.counts)[near].astype(float)
        assert counts.sum() > 1000
        centroid = float((centres[near] * counts).sum() / counts.sum())
        assert abs(centroid - 50e-9) <= edges[1] - edges[0]
