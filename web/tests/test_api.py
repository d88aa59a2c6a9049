"""The JSON/WebSocket API of `tdc web` without a browser: access off loopback, frames the
server must drop, and a stalled client that must not slow the acquisition.
Usage: test_api.py TDC WORKDIR"""
import os
import shutil
import sys
import tempfile
import time

from webtest import Tool, WebSocket, post

TDC, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
WORK = tempfile.mkdtemp(prefix="run-", dir=WORK)  # recordings of this run only
failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what)
    if not cond:
        failures.append(what)


def loopback_checks():
    tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", WORK)
    try:
        status, reply = tool.api("status")
        check(status == 200 and reply["ok"] and len(reply["channels"]) == 8,
              "loopback: status without a token")
        status, text = tool.api("status", host="attacker.example")
        check(status == 403 and "loopback" in text, "loopback: a foreign Host header is refused")
        ws = WebSocket(tool.port, origin="http://attacker.example")
        check(ws.status == 403 and "another site" in ws.refusal,
              "loopback: a WebSocket from another site is refused")
        ws.close()

        # Frames the server drops and counts, each answered with an error.
        ws = WebSocket(tool.port)
        check(ws.status == 101, "loopback: WebSocket opened")
        bad = [("not JSON", lambda: ws.send_frame("{op: status")),
               ("JSON without op", lambda: ws.send_frame('{"id": 1}')),
               ("a binary frame", lambda: ws.send_frame(b'{"op":"status"}', opcode=2)),
               ("a fragment", lambda: ws.send_frame('{"op":"status"}', fin=False)),
               ("an oversized frame", lambda: ws.send_frame('{"op":"status","x":"' + "a" * 70000 + '"}'))]
        for what, send in bad:
            send()
            r = ws.reply()
            check(r["ok"] is False and ("dropped" in r["error"]), "dropped: " + what)
        ws.send({"op": "status", "id": 7})
        r = ws.reply()
        check(r["ok"] and r["id"] == 7, "a good frame after the bad ones is answered")
        # The count shows in the live frames.
        deadline = time.monotonic() + 5
        rejected = None
        while time.monotonic() < deadline:
            f = ws.recv()
            if f.get("type") == "live":
                rejected = f["server"]["rejected_frames"]
                if rejected >= len(bad):
                    break
        check(rejected == len(bad), "rejected frames counted: %s of %d" % (rejected, len(bad)))
        status, reply = post(tool.port, b"x" * 70000)
        check(status == 413, "an oversized API body is refused")
        ws.close()

        # A stalled client: it never reads while a recording runs. Every tag tagged is delivered
        # to the files and none is lost, and another client still gets its frames.
        stalled = WebSocket(tool.port, recv_buffer=4096)
        stalled.send({"op": "status"})
        reader = WebSocket(tool.port)
        tool.ok("record_start", folder=".", pattern="stall_{:03d}.ttm", max_size="200MB",
                channels=[1, 2])
        frames, start = 0, time.monotonic()
        while time.monotonic() - start < 2.0:
            if reader.recv().get("type") == "live":
                frames += 1
        rec = tool.ok("record_stop")
        status, reply = tool.api("record_start", folder=".", pattern="stall_{:03d}.ttm")
        check(reply["ok"] is False and "exists" in reply["error"],
              "a recording never replaces an earlier one: " + reply.get("error", ""))
        # Nor any of the files a rotation may give: a file of an earlier series beyond the first.
        with open(os.path.join(WORK, "ser_002.ttm"), "wb") as f:
            f.write(b"earlier")
        status, reply = tool.api("record_start", folder=".", pattern="ser_{:03d}.ttm")
        check(reply["ok"] is False and "ser_002.ttm exists" in reply["error"]
              and not os.path.exists(os.path.join(WORK, "ser_000.ttm")),
              "a rotation never replaces a later file of an earlier series: "
              + reply.get("error", ""))
        status, reply = tool.api("record_start", folder=".", pattern="x{:>1000000000}.ttm")
        check(reply["ok"] is False and "at most 20" in reply["error"],
              "a pattern is bounded before it is expanded: " + reply.get("error", ""))
        status, reply = tool.api("record_start", folder="..", pattern="x.ttm")
        check(reply["ok"] is False and "inside the data folder" in reply["error"],
              "a recording stays inside the data folder: " + reply.get("error", ""))
        elapsed = time.monotonic() - start
        check(rec["tags"] > 0 and rec["delivered"] == rec["tags"] and rec["lost"] == 0,
              "stalled client: tags delivered %d = tags tagged %d, lost %d"
              % (rec["delivered"], rec["tags"], rec["lost"]))
        check(frames / elapsed >= 10, "another client got %.1f frames/s meanwhile" % (frames / elapsed))
        stalled.close()
        reader.close()
        check(tool.stop() == 0, "SIGTERM ends tdc web with exit code 0")
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


def token_checks():
    tool = Tool(TDC, "--listen", "0.0.0.0:0", "--data-dir", WORK)
    try:
        check(tool.token is not None and len(tool.token) >= 32, "off loopback: a token is printed")
        status, text = tool.api("status")
        check(status == 401 and "Authorization: Bearer" in text and "token=" in text,
              "off loopback: no token is refused, saying how to pass it")
        status, text = tool.api("status", token="0" * len(tool.token))
        check(status == 403 and "wrong access token" in text, "off loopback: a wrong token is refused")
        status, reply = tool.api("status", token=tool.token)
        check(status == 200 and reply["ok"], "off loopback: the right token is served")
        ws = WebSocket(tool.port)
        check(ws.status == 401, "off loopback: a WebSocket without the token is refused")
        ws.close()
        ws = WebSocket(tool.port, token="x" * len(tool.token))
        check(ws.status == 403, "off loopback: a WebSocket with a wrong token is refused")
        ws.close()
        ws = WebSocket(tool.port, token=tool.token)
        check(ws.status == 101, "off loopback: a WebSocket with the token opens")
        ws.close()
        tool.stop()
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


loopback_checks()
token_checks()
if not failures:
    shutil.rmtree(WORK)
print("web API checks: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
sys.exit(1 if failures else 0)
