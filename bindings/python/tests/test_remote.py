"""An instrument of another computer: `tdc serve` on loopback, opened with tdc.open(remote=...)."""

import os
import subprocess

import pytest

import tdc

TOOL = os.environ.get("TDC_TOOL")


@pytest.fixture
def server():
    if not TOOL or not os.access(TOOL, os.X_OK):
        pytest.skip("the tdc tool is not built (TDC_TOOL)")
    # Port 0: the system picks a free one; the tool's first line names the endpoint.
    proc = subprocess.Popen([TOOL, "serve", "--sim", "--bind", "tcp://127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if "Serving" not in line:
            pytest.fail(f"tdc serve did not start: {line!r} {proc.stderr.read()!r}")
        yield line.split(" on ")[1].split(";")[0]
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_a_served_instrument_opens_remotely(server):
    with tdc.open(remote=server) as inst:
        assert inst.device.get("remote") == server
        counts = inst.counts(time=0.05)
        assert counts[0] > 0  # SYNC of the virtual instrument behind the server


@pytest.mark.parametrize("suffix", ["/VTDC-0001", ""])
def test_a_served_instrument_opens_by_address(server, suffix):
    with tdc.open(server + suffix) as inst:
        assert inst.serial == "VTDC-0001"
        assert inst.device.get("remote") == server
        assert inst.counts(time=0.05)[0] > 0
    with pytest.raises(tdc.Error, match="VTDC-NOSUCH"):
        tdc.open(address=server + "/VTDC-NOSUCH")


def test_remote_arguments_are_checked():
    with pytest.raises(ValueError, match="sim= or remote="):
        tdc.open(sim="current", remote="tcp://127.0.0.1:1")
    with pytest.raises(ValueError, match="keys apply to a remote instrument"):
        tdc.open(sim="current", keys="/nonexistent")
