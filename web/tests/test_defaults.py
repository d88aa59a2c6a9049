"""The web page's own defaults are values on the instrument's grid: the histogram and the
correlation started with what the page's fields hold when it opens come back unchanged (the
page shows a value it had to round in red). The histogram's channels come from the instrument,
as the page takes them from its status, and show a histogram on every preset of the virtual
instrument, and on instruments opened by address: one served by `tdc serve`, and a preset.
Usage: test_defaults.py TDC WORKDIR"""
import html.parser
import os
import re
import subprocess
import sys
import time

from webtest import Tool, WebSocket

TDC, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "page", "index.html")
failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what)
    if not cond:
        failures.append(what)


class Inputs(html.parser.HTMLParser):
    """The value each input of the page starts with, by id."""

    def __init__(self):
        super().__init__()
        self.values = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and "id" in a and "value" in a:
            self.values[a["id"]] = a["value"]


def close(a, b):
    return abs(a - b) <= 1e-9 * abs(b)


def preset_defaults(preset, v, instrument=None, serial=None):
    """The histogram the page starts on `preset` (or the instrument the tool's options
    `instrument` open) with its defaults counts time differences."""
    args = ("--listen", "127.0.0.1:0", "--data-dir", WORK)
    tool = Tool(TDC, *args, instrument=instrument) if instrument else Tool(TDC, preset, *args)
    try:
        status = tool.ok("status")
        if serial:
            check(status["serial"] == serial and len(status["channels"]) > 0,
                  f"{preset}: the status of {serial} with {len(status['channels'])} channels")
        if not status["histogrammer"]:
            check(True, f"{preset}: no histogrammer, no histogram defaults needed")
            return
        # As the page does: the instrument's channels, the fields' values otherwise.
        d = status.get("histogram_defaults") or {"reference": int(v["hist-ref"]),
                                                 "measure": int(v["hist-meas"])}
        ws = WebSocket(tool.port)
        ws.send({"op": "histogram_start", "id": 1, "reference": d["reference"],
                 "measure": d["measure"], "left_s": v["hist-left"] * 1e-9,
                 "right_s": v["hist-right"] * 1e-9, "bin_width_s": v["hist-width"] * 1e-12,
                 "window_s": v["hist-window"] * 1e-3, "accumulate": True})
        started = ws.reply()
        counted, windows = 0, 0
        # Windows of 100 ms until one has counts; a histogram of nothing stays at 0 for 30 of them.
        deadline = time.monotonic() + 60
        while started.get("ok") and counted == 0 and windows < 30 and time.monotonic() < deadline:
            f = ws.recv()
            h = f.get("histogram") if f.get("type") == "live" else None
            if h:
                windows += 1
                counted = sum(h["counts"])
        ws.close()
        check(started.get("ok") and counted > 0,
              f"{preset}: the default histogram {d['reference']} -> {d['measure']} counts "
              f"{counted} time differences after {windows} windows ({started.get('error', 'ok')})")
    finally:
        tool.stop()


def by_address(v):
    """The view on an instrument opened by address: served by `tdc serve` on loopback, and a
    preset of the virtual instrument."""
    server = subprocess.Popen([TDC, "serve", "--sim", "--bind", "tcp://127.0.0.1:*"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        endpoint = None
        for line in server.stdout:
            m = re.search(r"tcp://127\.0\.0\.1:\d+", line)
            if m:
                endpoint = m.group(0)
                break
        check(endpoint is not None, "tdc serve printed its endpoint")
        if endpoint:
            address = endpoint + "/VTDC-0001"
            preset_defaults(address, v, instrument=["--address", address], serial="VTDC-0001")
            # The server goes away under the view: it ends, saying so, with the tool's exit code
            # for a disconnected instrument.
            tool = Tool(TDC, "--listen", "127.0.0.1:0", instrument=["--address", address])
            tool.ok("status")
            server.kill()
            try:
                code = tool.proc.wait(60)
            except subprocess.TimeoutExpired:
                tool.proc.kill()
                code = None
            said = tool.proc.stderr.read()
            check(code == 4 and "disconnected" in said,
                  f"{address}: the view ends when the server goes away: exit {code}, {said!r}")
    finally:
        server.kill()
        server.wait(20)
    # The preset's own serial number.
    preset_defaults("sim:lifetime", v, instrument=["--address", "sim:lifetime"],
                    serial="VTDC-0002")


def main():
    page = Inputs()
    with open(PAGE, encoding="utf-8") as f:
        page.feed(f.read())
    v = {k: float(x) for k, x in page.values.items() if k.startswith(("hist-", "corr-"))}
    tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", WORK)
    try:
        left, right, width = v["hist-left"] * 1e-9, v["hist-right"] * 1e-9, v["hist-width"] * 1e-12
        r = tool.ok("histogram_start", reference=int(v["hist-ref"]), measure=int(v["hist-meas"]),
                    left_s=left, right_s=right, bin_width_s=width,
                    window_s=v["hist-window"] * 1e-3, accumulate=False)
        check(close(r["bin_width_s"], width),
              f"histogram: the page's bin width {width * 1e12:g} ps is the hardware's "
              f"({r['bin_width_s'] * 1e12:g} ps)")
        check(close(r["left_s"], left) if left else r["left_s"] == 0,
              f"histogram: the page's left edge {left * 1e9:g} ns is kept ({r['left_s']})")
        tool.ok("histogram_stop")
        width = v["corr-width"] * 1e-12
        r = tool.ok("correlation_start", a=int(v["corr-a"]), b=int(v["corr-b"]),
                    range_s=v["corr-range"] * 1e-9, bin_width_s=width)
        check(not r["bin_width_rounded"] and close(r["bin_width_s"], width),
              f"correlation: the page's bin width {width * 1e12:g} ps is whole time units "
              f"({r['bin_width_s'] * 1e12:g} ps)")
        tool.ok("correlation_stop")
    finally:
        tool.stop()
    presets = [line.split()[0] for line in
               subprocess.run([TDC, "sim", "presets"], capture_output=True, text=True,
                              check=True).stdout.splitlines()]
    for preset in presets:
        preset_defaults(preset, v)
    by_address(v)
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
