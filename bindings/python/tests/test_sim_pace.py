"""A virtual instrument asked for more than the computer can generate slows its clock instead of
losing tags, and says so when it is closed."""
import re
import warnings

import tdc


def overloaded():
    # Eight inputs at 400 M pulses/s: far beyond what the model generates in real time, on any
    # computer.
    d = tdc.sim.preset("current")
    d["serial_number"] = "VTDC-PACE"
    d["signals"]["channels"] = [{"channel": c, "rate_hz": 4e8, "width_ps": 100}
                                for c in range(1, 8)]
    # A link that carries them all: what is lost then is lost on the host's account only.
    for m in d["modules"]:
        if m["type"] == "ttm":
            m.setdefault("registers", {})["0x380"] = "0xFFFFFFFF"
    return d


def test_an_overloaded_virtual_instrument_loses_nothing_and_says_it_ran_slower(tmp_path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with tdc.open(sim=overloaded()) as inst:
            summary = inst.timetagger().record(str(tmp_path / "run.ttm"), time=0.2,
                                               channels=[1, 2])
    assert summary["records"] > 0
    with tdc.TimeTagFile(str(tmp_path / "run.ttm")) as f:
        assert f.header["lost_events"] == 0
    # A host starved throughout can hold the clock still for the whole run: "0× real time".
    pace = re.compile(r"the virtual instrument ran at (\d+(?:\.\d+)?)\u00d7 real time")
    paced = [pace.search(str(w.message)) for w in caught if issubclass(w.category, RuntimeWarning)]
    paced = [m for m in paced if m]
    assert len(paced) == 1, [str(w.message) for w in caught]
    assert float(paced[0].group(1)) < 1
