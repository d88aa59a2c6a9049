"""Instruments opened by address: a serial number, "sim:PRESET" or "sim:FILE.json", and (in
test_remote) "tcp://HOST:PORT/SERIAL"."""
import json
import os
import subprocess
import sys
import warnings

import pytest

import tdc

from test_sim_pace import overloaded


@pytest.mark.parametrize("args, kwargs", [
    (("sim:lifetime",), {}),
    ((), {"address": "sim:current"}),
    (("sim:current",), {"timeout": 2.0}),
])
def test_a_virtual_instrument_opens_by_address(args, kwargs):
    with tdc.open(*args, **kwargs) as inst:
        assert inst.serial and inst.device["serial_number"] == inst.serial
        assert inst.load_failures == []
        assert inst.modules[0].name == "Master"
        assert inst.counts(time=0.01)[0] > 0  # SYNC
    assert inst.closed
    with pytest.raises(tdc.StateError):
        inst.tdc


def test_the_older_ways_keep_their_meaning(inst):
    # The first argument without a scheme is still a preset; sim= still takes one.
    with tdc.open("current") as a, tdc.open(sim="current") as b:
        assert len({a.serial, b.serial, inst.serial}) == 3


def test_a_second_instrument_of_one_description_gets_its_own_serial(inst):
    with tdc.open("sim:current") as a, tdc.open("sim:current") as b:
        assert len({a.serial, b.serial, inst.serial}) == 3
        assert b.counts(time=0.01)[0] > 0


def test_the_manual_clock_moves_on_request():
    with tdc.open("sim:current", time_scale=0) as inst:
        inst.advance(0.001)
    with tdc.open("sim:current") as inst:
        with pytest.raises(tdc.StateError, match="needs the manual clock"):
            inst.advance(0.001)


def test_a_description_file_that_ran_slow_says_so_at_close(tmp_path):
    path = tmp_path / "overloaded.json"
    path.write_text(json.dumps(overloaded()))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with tdc.open("sim:" + str(path)) as inst:
            inst.timetagger().record(str(tmp_path / "run.ttm"), time=0.2, channels=[1, 2])
    paced = [w for w in caught if issubclass(w.category, RuntimeWarning)
             and "the virtual instrument ran at 0." in str(w.message)]
    assert len(paced) == 1, [str(w.message) for w in caught]


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("sim:curent",), {}, ValueError, "unknown preset 'curent'; presets: "),
    (("nope://somewhere",), {}, tdc.Error, "no address scheme 'nope'"),
    ((), {"address": "VTDC-NOSUCH"}, tdc.Error, "no instrument with serial number 'VTDC-NOSUCH'"),
    ((), {"address": "sim:current", "sim": "current"}, ValueError, "sim= or address="),
    (("sim:current",), {"serial": "VTDC-0001"}, ValueError, "serial= or address="),
    (("sim:current",), {"remote": "tcp://127.0.0.1:1"}, ValueError, "remote= or address="),
    (("sim:current",), {"timeout": 0}, ValueError, "timeout must be more than 0 s"),
    (("VTDC-0001",), {}, tdc.Error, "unknown preset 'VTDC-0001'"),
])
def test_addresses_are_checked(inst, args, kwargs, error, text):
    # `inst` keeps an instrument attached: a serial number nobody has is "not found".
    with pytest.raises(error) as raised:
        tdc.open(*args, **kwargs)
    assert text in str(raised.value)


def test_an_instrument_the_link_lists_opens_by_its_serial_number():
    plugin = os.environ.get("TDC_SIM_PLUGIN_FILE")
    if not plugin or not os.path.exists(plugin):
        pytest.skip("the virtual instrument's link plugin is not built (TDC_SIM_PLUGIN_FILE)")
    # A process of its own: the link reads its plugins once, when it starts.
    code = ("import tdc\n"
            "serial = tdc.devices()[0]['serial_number']\n"
            "with tdc.open(address=serial) as inst:\n"
            "    print(inst.serial == serial, inst.counts(time=0.01)[0] > 0)\n")
    env = dict(os.environ, TDC_LINK_PLUGINS=plugin, TDC_SIM_PLUGIN="current")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
