"""Opening instruments, the module list, channels, and how errors reach Python."""

import json
import math
import time
import warnings

import numpy as np
import pytest

import tdc


def test_open_lists_typed_modules(inst):
    assert inst.serial == "VTDC-0001"
    assert inst.device["serial_number"] == inst.serial
    assert inst.device["device_class"] == "D3XX"
    assert inst.device in tdc.devices()
    assert inst.load_failures == []
    modules = inst.modules
    assert modules[0].name == "Master"
    assert [m.position for m in modules] == list(range(len(modules)))
    kinds = {type(m) for m in modules}
    assert {tdc.TDC, tdc.Channel, tdc.Counter, tdc.Histogrammer, tdc.TimeTagger} <= kinds
    assert [c.channel for c in inst.channels] == list(range(inst.tdc.channel_count))
    assert inst.tdc.lsb == pytest.approx(inst.tdc.period / 2 ** inst.tdc.fine_bits)


def test_second_virtual_instrument_opens_beside_the_first(inst):
    with tdc.open(sim="current") as other:
        assert other.serial != inst.serial
        assert other.counts(time=0.01)[0] > 0


def test_channel_dead_time_and_virtual_delay(inst):
    ch = inst.tdc.channel(1)
    try:
        assert ch.set_dead_time(10e-9, "rising") == pytest.approx(10e-9, abs=inst.tdc.lsb)
        assert ch.dead_time(tdc.Edge.RISING) == pytest.approx(10e-9, abs=inst.tdc.lsb)
        assert ch.dead_time("falling") == 0
        assert ch.clear_dead_time() == 0
        inst.tdc.virtual_delay_enabled = True
        low, high = ch.virtual_delay_range
        assert low < 0 < high
        ch.virtual_delay = -1e-9
        assert ch.virtual_delay == pytest.approx(-1e-9, abs=inst.tdc.lsb)
        with pytest.raises(ValueError, match=r"exceed the maximum: .* is outside .* s \.\. .* s"):
            ch.set_virtual_delay(2 * high)
        # The range named is the one enforced, and a request goes to the nearest step, said.
        assert ch.set_virtual_delay(high) == pytest.approx(high, rel=1e-12)
        lsb = inst.tdc.lsb
        with pytest.warns(tdc.RoundingWarning, match="nearest step"):
            assert ch.set_virtual_delay(5.7 * lsb) == pytest.approx(6 * lsb, rel=1e-12)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert ch.set_virtual_delay(-3 * lsb) == pytest.approx(-3 * lsb, rel=1e-12)
    finally:
        ch.virtual_delay = 0
        inst.tdc.virtual_delay_enabled = False


def test_edge_claims_set_the_channel_edge(inst):
    ch = inst.tdc.channel(3)
    with ch.request_edge("falling"):
        assert ch.edge == tdc.Edge.FALLING  # other consumers take any edge
        with ch.request_edge(tdc.Edge.RISING):
            assert ch.edge == tdc.Edge.BOTH
        assert ch.edge == tdc.Edge.FALLING
    claim = ch.request_edge("rising")
    assert ch.edge & tdc.Edge.RISING
    del claim  # dropping the object gives the claim back
    with ch.request_edge("falling"):
        assert ch.edge == tdc.Edge.FALLING


def test_calibration_table(inst):
    table = inst.channels[1].calibration_table()
    assert table.dtype == np.uint32
    assert len(table) > 1 and np.all(np.diff(table.astype(np.int64)) >= 0)


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda i: tdc.open(sim="no-such-preset"), tdc.Error, "no-such-preset"),
        (lambda i: tdc.open(serial="NOPE"), tdc.Error, "no instrument"),
        (lambda i: i.channel(99), IndexError, "does not exist"),
        (lambda i: i.tdc.channel(99), IndexError, "invalid map"),
        (lambda i: i.channels[1].dead_time("sideways"), ValueError, "sideways"),
        (lambda i: i.channels[1].dead_time(7), ValueError, "not 0-3"),
        (lambda i: i.counter().counts(time=-1), ValueError, "more than 0"),
        (lambda i: i.counter().counts(time=1e6), ValueError, "can't set an integration time"),
        (lambda i: i.histogrammer().acquire(time=0), ValueError, "more than 0"),
        (lambda i: i.histogrammer().configure(start=2e-9, stop=1e-9), ValueError, "Left edge"),
        (lambda i: i.timetagger().stream(channels={1: "both", 99: "rising"}), ValueError, ""),
        (lambda i: i.timetagger().stream(unit="ms"), ValueError, "unit"),
        (lambda i: tdc.read_timetags(__file__), tdc.FileFormatError, ""),
        (lambda i: tdc.read_timetags("/no/such/file.ttm"), tdc.FileFormatError,
         "/no/such/file.ttm: No such file or directory"),
        # Arguments of the wrong type or value name the parameter.
        (lambda i: i.histogrammer().configure(ref="one"), TypeError, "ref: .*got str"),
        (lambda i: i.histogrammer().configure(meas=(1, "rising", 3)), ValueError, "meas"),
        (lambda i: i.histogrammer().configure(meas=(1.5, "rising")), TypeError, "meas: .*float"),
        (lambda i: i.histogrammer().configure(ref=-1), ValueError, "ref: -1 is not in"),
        (lambda i: i.threshold().set_voltage("1", 0.2), TypeError, "channels: .*got str"),
        (lambda i: i.threshold().set_voltage([1, None], 0.2), TypeError, "channels: .*NoneType"),
        (lambda i: i.timetagger().stream(channels=["a"]), TypeError, "channels: .*got str"),
        (lambda i: i.timetagger().stream(channels={1: 2.5}), TypeError, "channels: .*float"),
        (lambda i: i.channels[1].dead_time(1.5), TypeError, "edge: .*float"),
        (lambda i: i.timetagger().stream(channels=[np.True_]), TypeError,
         "channels: expected an integer, got numpy.bool"),
        (lambda i: i.threshold().set_voltage([np.True_], 0.2), TypeError,
         "channels: expected an integer, got numpy.bool"),
        # A refusal names the value given and the limit.
        (lambda i: i.channels[1].set_dead_time(1e6), ValueError,
         r"Requested dead time exceed the maximum: 1e\+06 s given; a dead time is from 0 s to "
         r"[0-9.]+ [mun]?s \(281474976710654 LSB\)"),
        (lambda i: i.channels[1].set_dead_time(-1e-9), ValueError, r"-1e-09 s given; a dead time"),
        (lambda i: tdc.open(sim="/tmp"), tdc.Error,
         r"cannot read instrument description '/tmp': it is a folder; give a description file "
         r"\(JSON\) or a preset \(current, legacy, .*\)"),
        (lambda i: tdc.open(sim="/no/such/sim.json"), tdc.Error,
         r"'/no/such/sim.json': No such file or directory; give a description file"),
        (lambda i: i.histogrammer().configure(ref=99), ValueError,
         r"Invalid channel number 99 \(the TDC has channels 0-\d+\)"),
    ],
)
def test_errors_reach_python_as_exceptions_with_the_library_message(inst, call, exception, message):
    with pytest.raises(exception, match=message):
        call(inst)


def test_exception_classes():
    assert issubclass(tdc.Error, RuntimeError)
    assert issubclass(tdc.DisconnectedError, tdc.CommunicationError)
    assert issubclass(tdc.DisconnectedError, ConnectionError)
    assert issubclass(tdc.TimeoutError, TimeoutError)
    assert issubclass(tdc.FileFormatError, ValueError)


@pytest.mark.parametrize("condition, exception", [
    ("not_found", tdc.Error),
    ("state", tdc.StateError),
    ("device", tdc.Error),
    ("timeout", tdc.TimeoutError),
    ("io", tdc.Error),
    ("invalid_argument", ValueError),
    ("disconnected", tdc.DisconnectedError),
    ("unsupported", tdc.Error),
])
def test_each_error_condition_of_the_library_has_its_exception_class(condition, exception):
    with pytest.raises(exception) as raised:
        tdc._tdc._raise_condition(condition, "why it failed")
    assert str(raised.value) == "why it failed"


def test_modules_refuse_calls_after_close():
    inst = tdc.open(sim="current")
    counter = inst.counter()
    channel = inst.channels[1]
    inst.close()
    assert inst.closed
    for call in (lambda: counter.counts(time=0.01), lambda: channel.edge, lambda: inst.modules):
        with pytest.raises(tdc.StateError, match="closed"):
            call()
    inst.close()  # harmless twice


def _disconnecting(tmp_path, way):
    """A virtual instrument on the manual clock that goes away 1 ms into its simulated time,
    opened by a description dict (sim=) or by the address of a description file."""
    description = json.loads(tdc._tdc._preset_json("current"))
    description["faults"] = {"disconnect_at_s": 0.001}
    if way == "sim":
        return tdc.open(sim=description, time_scale=0)
    path = tmp_path / "disconnecting.json"
    path.write_text(json.dumps(description))
    return tdc.open(f"sim:{path}", time_scale=0)


# A module of each kind, taken from the open instrument, and a call of it.
MODULE_CALLS = {
    "channel edge": (lambda i: i.channels[1], lambda m: m.edge),
    "tdc lsb": (lambda i: i.tdc, lambda m: m.lsb),
    "counter time": (lambda i: i.counter(), lambda m: m.integration_time),
    "threshold": (lambda i: i.threshold(), lambda m: m.voltage(1)),
    "histogram bins": (lambda i: i.histogrammer(), lambda m: m.max_bins),
}


@pytest.mark.parametrize("way", ["sim", "address"])
def test_modules_after_a_disconnect_and_after_close_say_so(tmp_path, way):
    with _disconnecting(tmp_path, way) as inst:
        modules = {name: take(inst) for name, (take, _) in MODULE_CALLS.items()}
        for name, (_, call) in MODULE_CALLS.items():
            call(modules[name])  # works while the instrument is there
        inst.advance(0.002)
        # The link reports the disconnect from its own thread: poll for it, bounded.
        deadline = time.monotonic() + 10
        while not inst.disconnected and time.monotonic() < deadline:
            time.sleep(0.001)
        assert inst.disconnected
        # Also what the library keeps (the histogrammer's size) is refused, as in every interface.
        for name, (_, call) in MODULE_CALLS.items():
            with pytest.raises(tdc.DisconnectedError) as gone:
                call(modules[name])
            assert str(gone.value) == "the instrument was disconnected", name
    for name, (_, call) in MODULE_CALLS.items():
        with pytest.raises(tdc.StateError) as closed:
            call(modules[name])
        assert str(closed.value) == "the instrument is closed", name


def test_time_scale_applies_to_the_virtual_instrument_only():
    with pytest.raises(ValueError, match="virtual instrument"):
        tdc.open(serial="X", time_scale=2)


def test_a_module_that_keeps_the_instrument_alive():
    counter = tdc.open(sim="current").counter()  # the instrument object is gone at once
    assert not math.isnan(counter.counts(time=0.01)[0])


def test_a_threshold_outside_the_range_is_refused_or_clamped_on_request():
    with tdc.open(sim="current") as inst:
        thr = inst.threshold()
        low, high = thr.range(1)
        thr.set_voltage(1, 0.2)
        for volts in (high + 1, low - 1):
            with pytest.raises(ValueError, match="outside channel 1's range"):
                thr.set_voltage(1, volts)
            with pytest.raises(ValueError, match="outside channel 1's range"):
                thr.set_voltage([1, 3], volts)
        assert thr.voltage(1) == pytest.approx(0.2, abs=0.01)
        with pytest.warns(UserWarning, match="set to"):
            assert thr.set_voltage(1, high + 1, clamp=True) == pytest.approx(high)
        assert thr.voltage(1) == pytest.approx(high, rel=1e-3)
        assert thr.set_voltage([1, 3], 0.3) == {1: 0.3, 3: 0.3}


def test_thresholds_set_and_search():
    # Simulated time runs 50 times faster: the search integrates many counts.
    with tdc.open(sim="current", time_scale=50) as inst:
        thr = inst.threshold()
        low, high = thr.range(1)
        thr.set_voltage([1, 3], 0.2)
        step = (high - low) / 2 ** 12
        assert thr.voltage(1) == pytest.approx(0.2, abs=step)
        found = thr.auto_threshold([1, 3])
        assert set(found) == {1, 3}
        # between the noise (0.01 V) and the pulses (0.5 V) of the virtual instrument's signals
        assert all(0.05 < v < 0.5 for v in found.values())
        assert thr.voltage(3) == pytest.approx(found[3])
        with pytest.raises(tdc.Error, match="channel 1"):
            thr.auto_threshold([1, 1])
        # Channel 5 carries no signal: the error says so, not "Input/output error".
        with pytest.raises(tdc.Error, match=r"channel 5: no plateau found.*may carry no signal"):
            thr.auto_threshold([5])


def _bitfile(data):
    def field(key, text):
        raw = text.encode() + b"\0"
        return key + len(raw).to_bytes(2, "big") + raw

    prefix = bytes([0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01])
    return (prefix + field(b"a", "tdc_top;UserID=0XFFFFFFFF") + field(b"b", "7a100tfgg484")
            + field(b"c", "2024/05/31") + field(b"d", "17:48:37")
            + b"e" + len(data).to_bytes(4, "big") + data)


def test_damaged_bitfile_is_refused_unless_raw(inst, tmp_path):
    data = bytes(i % 251 for i in range(1000))
    damaged = tmp_path / "truncated.bit"
    damaged.write_bytes(_bitfile(data)[:600])
    with pytest.raises(ValueError, match=r"damaged bitfile header \(Bitfile data length exceeds"):
        inst.write_firmware(str(damaged), confirm=True)
    with pytest.raises(ValueError, match="not a bitfile"):
        inst.write_firmware(str(damaged), format="bit", confirm=True)
    assert inst.write_firmware(str(damaged), format="bin", confirm=True) == 600
    good = tmp_path / "good.bit"
    good.write_bytes(_bitfile(data))
    assert inst.write_firmware(str(good), confirm=True) == 1000
    with pytest.raises(ValueError, match="not auto, bin or bit"):
        inst.write_firmware(str(good), format="mcs", confirm=True)


def test_sim_presets_as_dicts_open_edited():
    names = tdc.sim.presets()
    assert {"current", "legacy", "lifetime", "antibunching", "thermal", "flim"} <= set(names)
    assert all(tdc.sim.summary(n) for n in names)
    d = tdc.sim.preset("lifetime")
    assert d["signals"]["decays"][0]["channel"] == 1
    d["serial_number"] = "VTDC-EDITED"
    with tdc.open(sim=d) as inst:
        assert len(inst.channels) == 8
    with pytest.raises(ValueError, match="antibunching"):
        tdc.sim.preset("lifetme")
    d["signals"]["decays"][0]["tua_ps"] = 1
    with pytest.raises(Exception, match="unknown field 'tua_ps'"):
        tdc.open(sim=d)
