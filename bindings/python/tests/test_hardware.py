"""The hardware beside the TDC on the virtual instrument: pulse generator, DACs, power
controller, oscillators, EEPROM and firmware updater. Requests the hardware rounds warn
tdc.RoundingWarning with the value used; requests beyond its limits are refused naming them."""

import _thread
import math
import threading
import warnings

import pytest

import tdc

from test_instrument import _bitfile


@pytest.fixture
def exact():
    """Turns a RoundingWarning into an error: the request must be met exactly."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", tdc.RoundingWarning)
        yield


# --- pulse generator

def test_pulse_generator_drives_the_inputs_wired_to_it(inst, exact):
    # Outputs 0 and 1 drive inputs 5 and 6, which carry nothing else.
    pg = inst.pulse_generator()
    assert len(inst.pulse_generators) == 1
    assert (pg.channel_count, pg.clock_frequency, pg.clock_period) == (4, 100e6, 1e-8)
    assert pg.max_delay_cycles == pg.max_period_cycles == 2**32 - 1
    assert pg.max_delay == pytest.approx((2**32 - 1) * 1e-8)
    assert pg.set_frequency([0, 1], 1e6, duty=0.25, delay=10e-9) == (1e6, 0.25)
    assert "running 0: 1 MHz duty 0.25, 1: 1 MHz duty 0.25" in repr(pg)
    assert pg.settings[1] == dict(frequency=1e6, duty=0.25, delay=10e-9, running=True)
    try:
        counts = inst.counts(0.1)
        # A periodic source: 1e5 edges in 0.1 s. The inputs' comparator noise adds or hides
        # an edge now and then (a few per thousand); a wrong frequency or a stopped output is
        # off by far more than 1 %.
        for ch in (5, 6):
            assert 99_000 <= counts[ch] <= 101_000, counts
    finally:
        pg.stop([0, 1])
    assert "none running" in repr(pg)
    assert inst.counts(0.1)[5] < 100


def test_pulse_requests_in_whole_clock_cycles_warn_with_the_value_used(inst):
    pg = inst.pulse_generator()
    try:
        with pytest.warns(tdc.RoundingWarning,
                          match=r"frequency 3 MHz rounded to 3.03030303 MHz \(33 cycles\); "
                                r"duty 0.5 rounded to 0.484848 \(16 of 33 cycles high\)"):
            f, duty = pg.set_frequency(0, 3e6)
        assert (f, duty) == (pytest.approx(1e8 / 33), pytest.approx(16 / 33))
        with pytest.warns(tdc.RoundingWarning, match=r"high 15 ns rounded to 10 ns \(1 cycle"):
            used = pg.configure(2, high=15e-9, low=20e-9, start=False)
        assert used == pytest.approx((10e-9, 20e-9, 0.0))
        with warnings.catch_warnings():
            warnings.simplefilter("error", tdc.RoundingWarning)
            # 30 ns x 100 MHz is 2.9999999999999996 in floating point: still 3 cycles.
            assert pg.configure(3, high=30e-9, low=70e-9, delay=10e-9) == (30e-9, 70e-9, 10e-9)
            assert pg.settings[3]["duty"] == 0.3
            pg.configure_cycles(2, high=25, low=75, delay=3)
            assert pg.settings[2]["frequency"] == 1e6 and pg.settings[2]["running"]
    finally:
        pg.stop([0, 2, 3])


@pytest.mark.parametrize("call, said", [
    (lambda pg: pg.set_frequency(4, 1e6), "channel 4 does not exist; the generator has channels 0-3"),
    (lambda pg: pg.start([0, 7]), "channel 7 does not exist"),
    (lambda pg: pg.set_frequency(0, 0.0), r"frequency 0 Hz is not in 0 Hz .. 100 MHz"),
    (lambda pg: pg.set_frequency(0, 2e8), r"is not in 0 Hz .. 100 MHz \(the generator clock\)"),
    (lambda pg: pg.set_frequency(0, 1e6, duty=1.5), r"duty 1.5 is not in 0 .. 1"),
    (lambda pg: pg.set_frequency(0, 0.01), r"needs a period of 10000000000 cycles; the longest is "
                                           r"4294967295 cycles"),
    (lambda pg: pg.set_frequency(0, 1e6, delay=50.0),
     r"delay 50 s \(5000000000 cycles\) exceeds the maximum delay 42.9497 s \(4294967295 cycles\)"),
    (lambda pg: pg.configure(0, high=1e-6, low=1e-6, delay=43.0),
     r"delay 43 s \(4300000000 cycles\) exceeds the maximum delay 42.9497 s"),
    (lambda pg: pg.configure_cycles(0, high=2**31, low=2**31),
     r"high \+ low 42.9497 s \(4294967296 cycles\) exceeds the maximum period"),
    (lambda pg: pg.configure(0, high=-1e-9, low=1e-6), r"high -1e-09 s is not a duration"),
])
def test_pulse_requests_beyond_the_generator_are_refused_naming_the_limit(inst, call, said):
    with pytest.raises(ValueError, match=said):
        call(inst.pulse_generator())
    assert "none running" in repr(inst.pulse_generator())


# --- DACs

def test_dac_outputs_take_exact_codes_silently_and_read_back(inst, exact):
    dacs = inst.dacs
    assert [(d.model, d.bus, d.output_count, d.bits, d.range) for d in dacs] == [
        ("AD5675R", "i2c", 8, 16, (0.0, 2.5)),
        ("LTC2688", "spi", 16, 12, (-2.5, 2.5)),
        ("AD5721", "spi", 1, 12, (-2.46, 2.46)),
    ]
    assert repr(dacs[1]) == "<tdc.DAC LTC2688 on SPI slave 0: 16 outputs, 12 bits, -2.5 V .. 2.5 V>"
    bias = dacs[1]
    v = bias.range[0] + 3000 * bias.lsb
    assert bias.set_voltage(4, v) == v and bias.voltage(4) == v
    assert bias.set_voltage([5, 6], -1.25) == {5: -1.25, 6: -1.25}
    assert bias.voltages()[4:7] == [v, -1.25, -1.25]
    # The threshold of input 1 is output 1 of the AD5675R through a divide-by-4 front end.
    thr_dac = dacs[0]
    before = thr_dac.voltage(1)
    try:
        assert thr_dac.set_voltage(1, 0.625) == 0.625  # code 16384
        assert inst.threshold().voltage(1) == 0.15625
    finally:
        thr_dac.set_voltage(1, before)


def test_dac_requests_between_codes_or_outside_the_range_say_the_value_used(inst):
    bias = inst.dacs[1]
    with pytest.warns(tdc.RoundingWarning, match=r"1 V set as 0.999756 V \(code 2867 of 12 bits\)"):
        assert bias.set_voltage(7, 1.0) == pytest.approx(0.999756, abs=1e-6)
    with pytest.raises(ValueError, match=r"3 V is outside the range of the LTC2688 \(-2.5 V .. 2.5 V\)"
                                         r"; clamp=True sets the nearest end"):
        bias.set_voltage([7, 8], 3.0)
    assert bias.voltage(8) == 0.0  # nothing set
    with pytest.warns(tdc.RoundingWarning, match=r"3 V is outside .*: set to 2.5 V; 2.5 V set as "
                                                 r"2.49878 V \(code 4095 of 12 bits\)"):
        assert bias.set_voltage(8, 3.0, clamp=True) == pytest.approx(2.5 - bias.lsb)
    with pytest.raises(ValueError, match="output 16 does not exist; the DAC has outputs 0-15"):
        bias.set_voltage(16, 0.0)
    with pytest.raises(ValueError, match="is not a voltage"):
        bias.set_voltage(7, math.nan)
    bias.set_voltage([7, 8], 0.0)


def test_dac_outputs_power_down_and_up(inst):
    bias = inst.dacs[1]
    assert bias.powered(3)
    bias.set_powered([3, 4], False)
    assert not bias.powered(3) and not bias.powered(4) and bias.powered(5)
    bias.set_powered(3, True)
    assert bias.powered(3) and not bias.powered(4)
    bias.set_powered(4, True)
    with pytest.raises(tdc.Error, match="can't power output\\(s\\) 0 down"):
        inst.dacs[2].set_powered(0, False)  # the AD5721 has no power-down
    assert inst.dacs[2].powered(0)


# --- power controller, oscillators, EEPROM

def test_power_controller_reads_every_rail(inst):
    (pmic,) = inst.power_controllers
    assert repr(pmic) == "<tdc.PowerController #0 IRPS5401 at I2C 0x43>"
    rails = pmic.read()
    assert [r["name"] for r in rails] == ["A", "B", "C", "D", "LDO"]
    for r in rails:
        assert r["output_voltage_v"] > 0 and r["input_voltage_v"] > r["output_voltage_v"]
        assert 0 < r["temperature_c"] < 125 and r["faults"] == []
    assert math.isnan(rails[4]["input_current_a"])  # the LDO can't measure it
    assert not math.isnan(rails[0]["input_current_a"])
    assert pmic.read("B")["rail"] == 1 and pmic.read(4)["name"] == "LDO"
    with pytest.raises(ValueError, match="rail 'E' is not A, B, C, D or LDO"):
        pmic.read("E")
    with pytest.raises(ValueError, match="rail: 5 is not in 0-4"):
        pmic.read(5)


def test_oscillators_set_frequency_and_report_status(inst, tmp_path):
    lmk, si = inst.oscillators
    assert (lmk.chip, lmk.bus_address, si.chip) == ("LMK61E2", 0x58, "SI5338")
    assert lmk.status() == {"locked": True, "calibrating": False}
    with warnings.catch_warnings():
        warnings.simplefilter("error", tdc.RoundingWarning)
        assert lmk.set_frequency(156.25e6) == 156.25e6
    with pytest.warns(tdc.RoundingWarning, match=r"frequency 100.000001 MHz set to 100 MHz"):
        assert lmk.set_frequency(100.000001e6) == pytest.approx(100e6)
    assert lmk.frequency == pytest.approx(100e6)
    with pytest.raises(ValueError, match=r"5000000 Hz is outside the range of the LMK61E2 "
                                         r"\(9.001956947 MHz - 1.12 GHz\)"):
        lmk.set_frequency(5e6)
    lmk.set_frequency(156.25e6)
    with pytest.raises(ValueError, match=r"storing the LMK61E2's settings \(156.25 MHz\) in its "
                                         r"EEPROM .*: pass confirm=True"):
        lmk.store()
    count = lmk.store(confirm=True)
    assert lmk.store(confirm=True) == count + 1

    with pytest.raises(tdc.StateError, match="set by its register file"):
        si.frequency
    with pytest.raises(tdc.StateError, match="use load_register_file"):
        si.set_frequency(100e6)
    bad = tmp_path / "bad.csv"
    bad.write_text("0x06,0x1D,0xFF\n0x1FF0,0x00,0xFF\n")
    with pytest.raises(ValueError, match="bad.csv: Error parsing line 2"):
        si.load_register_file(str(bad), hexadecimal=True)
    good = tmp_path / "good.csv"
    good.write_text("6,1D,FF\n1C,16,1F\n")
    assert si.load_register_file(str(good), hexadecimal=True) == 2
    assert si.status() == {"locked": True, "input_lost": False, "feedback_lost": False,
                           "calibrating": False}
    with pytest.raises(tdc.StateError, match="only an LMK61E2"):
        si.store(confirm=True)


def test_eeprom_reads_back_what_was_written_and_refuses_outside_it(inst):
    (mem,) = inst.eeproms
    assert (mem.size, mem.page_size, mem.write_cycle_time) == (2048, 16, 0.005)
    data = bytes(range(40, 80))
    mem.write(0x1F4, data)  # crosses page and device-address boundaries
    assert mem.read(0x1F4, len(data)) == data
    assert mem.read(0x7F0, 16) == mem.read(0x7F0, 16)
    for call, said in [
        (lambda: mem.read(0x7F8, 16), r"16 bytes at 0x7f8 are outside the memory "
                                      r"\(2048 bytes: addresses 0x0-0x7ff\)"),
        (lambda: mem.write(0x800, b"x"), r"1 byte at 0x800 is outside the memory"),
        (lambda: mem.read(-1, 1), r"outside the memory"),
    ]:
        with pytest.raises(ValueError, match=said):
            call()
    assert mem.read(0x1F4, len(data)) == data


# --- firmware

def test_inspect_firmware_says_what_a_file_holds(tmp_path):
    data = bytes(i % 251 for i in range(1000))
    good, raw, damaged = tmp_path / "good.bit", tmp_path / "raw.bin", tmp_path / "cut.bit"
    good.write_bytes(_bitfile(data))
    raw.write_bytes(data)
    damaged.write_bytes(_bitfile(data)[:600])
    info = tdc.inspect_firmware(str(good))
    assert (info["format"], info["design"], info["part"], info["data_length"]) == (
        "bit", "tdc_top", "7a100tfgg484", 1000)
    assert info["design_info"]["UserID"] == "0XFFFFFFFF"
    assert info["build_time"] == "2024-05-31 17:48:37" and info["reason"] is None
    assert info["data_offset"] + 1000 == info["size"]
    info = tdc.inspect_firmware(str(raw))
    assert (info["format"], info["data_offset"], info["data_length"]) == ("raw", 0, 1000)
    assert info["design"] is None and info["reason"]
    assert tdc.inspect_firmware(str(damaged))["format"] == "damaged"
    with pytest.raises(ValueError, match="can't open the file"):
        tdc.inspect_firmware(str(tmp_path / "missing.bit"))


def test_firmware_write_needs_confirm_and_reports_progress_on_the_calling_thread(inst, tmp_path):
    u = inst.updater
    assert repr(u) == ("<tdc.FirmwareUpdater #0 v4: flash 8388608 bytes, image at 0x00000000, "
                       "protected 0x007e0000-0x00800000>")
    data = bytes((i * 7) % 256 for i in range(150_000))
    path = tmp_path / "image.bit"
    path.write_bytes(_bitfile(data))
    before = u.read(0, 4096)
    with pytest.raises(ValueError, match=r"design 'tdc_top', 150000 bytes\) into the configuration "
                                         r"flash at 0x00000000 replaces the instrument's firmware: "
                                         r"pass confirm=True"):
        u.write(str(path))
    with pytest.raises(ValueError, match="pass confirm=True"):
        inst.write_firmware(str(path))
    assert u.read(0, 4096) == before  # nothing touched
    calls = []
    result = u.write(str(path), confirm=True,
                     progress=lambda done, total: calls.append((done, total, threading.get_ident())))
    assert {c[2] for c in calls} == {threading.get_ident()}
    assert calls[-1][:2] == (150_000, 150_000) and len(calls) >= 2
    assert [c[0] for c in calls] == sorted(c[0] for c in calls)
    assert (result["bytes"], result["address"], result["verified"], result["design"]) == (
        150_000, 0, True, "tdc_top")
    assert u.read(0, len(data)) == data
    assert inst.write_firmware(str(path), confirm=True, verify=False) == 150_000


def test_firmware_write_into_the_protected_region_is_refused_unless_unprotected(inst, tmp_path):
    u = inst.updater
    region = u.protected_region
    assert region == (0x7E0000, 0x800000)
    path = tmp_path / "image.bin"
    path.write_bytes(bytes(range(256)) * 64)
    before = u.read(0x7E0000, 16384)
    with pytest.raises(ValueError, match=r"runs into the protected region 0x007e0000-0x00800000; "
                                         r"nothing was erased. unprotect=True"):
        u.write(str(path), confirm=True, address=0x7E0000)
    with pytest.raises(ValueError, match=r"does not fit in the flash \(8388608 bytes\) from "
                                         r"0x007ff000"):
        u.write(str(path), confirm=True, address=0x7FF000, unprotect=True)
    assert u.read(0x7E0000, 16384) == before
    result = u.write(str(path), confirm=True, address=0x7E0000, unprotect=True)
    assert result["protection_lifted"] and result["verified"]
    assert u.read(0x7E0000, 16384) == path.read_bytes()
    assert u.protected_region == region


def _big_protected_region():
    # Block protection over the upper 4 MiB (BP = 6): room for an image long enough to be
    # stopped part way.
    d = tdc.sim.preset("current")
    d["serial_number"] = "VTDC-FLASH"
    (updater,) = [m for m in d["modules"] if m["type"] == "bitstream_updater"]
    updater["registers"]["0x40"] = "0x18"
    return d


class Stop(Exception):
    pass


@pytest.mark.parametrize("how", ["exception", "ctrl-c"])
def test_an_aborted_firmware_write_leaves_the_protection_restored(tmp_path, how):
    data = bytes((i * 13) % 256 for i in range(1 << 20))
    path = tmp_path / "image.bin"
    path.write_bytes(data)
    calls = []

    def progress(done, total):
        calls.append(done)
        if done > 0:
            if how == "ctrl-c":
                _thread.interrupt_main()
            else:
                raise Stop

    with tdc.open(sim=_big_protected_region()) as inst:
        u = inst.updater
        region = u.protected_region
        assert region == (0x400000, 0x800000)
        with pytest.raises(KeyboardInterrupt if how == "ctrl-c" else Stop) as raised:
            u.write(str(path), confirm=True, address=0x400000, unprotect=True, progress=progress)
        if hasattr(raised.value, "__notes__"):
            assert "partial image at 0x00400000" in raised.value.__notes__[0]
            assert "the protection 0x00400000-0x00800000 is back in place" in raised.value.__notes__[0]
        assert 0 < calls[-1] < len(data)  # stopped part way
        assert u.protected_region == region
        # The protection is in force again: a write there is refused before anything is erased.
        with pytest.raises(ValueError, match="runs into the protected region"):
            u.write(str(path), confirm=True, address=0x400000)
        # The end of the image was never written.
        assert u.read(0x400000 + len(data) - 4096, 4096) != data[-4096:]


def test_a_version_3_updater_writes_with_progress_but_has_no_flash_access(tmp_path):
    path = tmp_path / "image.bin"
    path.write_bytes(bytes(range(250)) * 4)
    with tdc.open(sim="legacy") as inst:
        u = inst.updater
        assert repr(u) == "<tdc.FirmwareUpdater #0 v3>"
        assert (u.flash_size, u.image_start, u.erase_unit) == (None, None, None)
        for call in (lambda: u.protected_region, lambda: u.read(0, 16)):
            with pytest.raises(tdc.StateError, match=r"version 3\) gives no access to its flash"):
                call()
        with pytest.raises(ValueError, match="the updater \\(version 3\\) writes the image where"):
            u.write(str(path), confirm=True, address=0)
        calls = []
        result = u.write(str(path), confirm=True, progress=lambda done, total: calls.append(done))
        assert (result["bytes"], result["verified"]) == (1000, None)
        assert calls[0] == 0 and calls[-1] == 1000 and calls == sorted(calls)


def test_chips_used_from_several_threads_at_once_stay_consistent(inst):
    # Each chip serves one caller at a time: the power controller selects a page before every
    # reading, so readings of different rails from several threads must not mix.
    pmic = inst.power_controllers[0]
    expected = {r["name"]: r["output_voltage_v"] for r in pmic.read()}
    bias = inst.dacs[1]
    errors = []

    def work(k):
        try:
            for i in range(20):
                rail = ["A", "B", "C", "D", "LDO"][(i + k) % 5]
                assert pmic.read(rail)["output_voltage_v"] == expected[rail]
                v = bias.range[0] + (100 * k + i) * bias.lsb
                bias.set_voltage(k, v)
                assert bias.voltage(k) == v
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
