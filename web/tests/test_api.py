"""The JSON/WebSocket API of `tdc web` without a browser: access off loopback, frames the
server must drop, and a stalled client that must not slow the acquisition.
Usage: test_api.py TDC WORKDIR"""
import math
import os
import select
import shutil
import socket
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
        # The page records binary time tags: a name of another format is refused, naming both.
        status, reply = tool.api("record_start", folder=".", pattern="tags.h5")
        check(reply["ok"] is False and "Photon-HDF5 files, not binary" in reply["error"]
              and not os.path.exists(os.path.join(WORK, "tags.h5")),
              "a recording's name says its format: " + reply.get("error", ""))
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


def channels(tool):
    return {c["channel"]: c for c in tool.ok("status")["channels"]}


def settings_checks():
    """A refused setting changes nothing; a delay on one channel moves no other one; values out
    of range are refused naming the range, or clamped on request with the value used."""
    tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", WORK)
    try:
        before = channels(tool)
        check(tool.ok("status")["virtual_delay_enabled"] is False, "settings: the delay starts off")
        # Every field is checked before any is set.
        refused = [
            ("a dead time too long", dict(threshold_v=0.3, edge="falling", dead_time_s=1e9),
             "dead time"),
            ("a delay of 1 s", dict(threshold_v=0.3, dead_time_s=2e-9, delay_s=1.0),
             "between -1.99"),
            ("an unknown edge", dict(threshold_v=0.3, dead_time_s=2e-9, edge="up"), "edge"),
            ("a threshold of 99 V", dict(threshold_v=99, dead_time_s=2e-9, delay_s=1e-10),
             "outside channel 1's range (0 V .. 0.625 V)"),
            ("a threshold of -99 V", dict(threshold_v=-99), "outside channel 1's range (0 V .. 0.625 V)"),
        ]
        for what, fields, says in refused:
            status, reply = tool.api("set_channel", channel=1, **fields)
            check(status == 200 and reply["ok"] is False and says in reply.get("error", ""),
                  "settings: %s is refused: %s" % (what, reply.get("error")))
            check(channels(tool) == before, "settings: %s changes nothing" % what)
        check(tool.ok("status")["virtual_delay_enabled"] is False,
              "settings: a refused delay leaves the virtual delay off")

        # Clamping asked for: the nearest end, said with the value used.
        for asked, end in ((99, 0.625), (-99, 0.0)):
            reply = tool.ok("set_channel", channel=1, threshold_v=asked, clamp=True)
            used = reply["channel"]["threshold_v"]
            notes = "; ".join(reply.get("notes", []))
            check(abs(used - end) < 1e-3 and "set to %.4g V" % end in notes,
                  "settings: %g V clamped to %.4f V: %s" % (asked, used, notes))

        # A delay on channel 2 enables the virtual delay; no other channel moves.
        reply = tool.ok("set_channel", channel=2, delay_s=100e-12)
        after = channels(tool)
        lsb = tool.ok("status")["lsb_s"]
        check(abs(after[2]["delay_s"] - 100e-12) < lsb,
              "settings: channel 2's delay is %s s" % after[2]["delay_s"])
        moved = {c: ch["delay_s"] for c, ch in after.items() if c != 2 and ch["delay_s"] != 0}
        check(not moved, "settings: a delay on channel 2 moves no other channel: %s" % moved)
        check(any("enabled" in n for n in reply.get("notes", [])),
              "settings: enabling the delay is said: %s" % reply.get("notes"))
        tool.stop()
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


def search_until_done(ws, deadline):
    """The live frames' search state until the search has ended."""
    last = None
    while time.monotonic() < deadline:
        f = ws.recv()
        if f.get("type") == "live" and f.get("search"):
            last = f["search"]
            if not last["running"]:
                return last
    return last


def search_checks():
    """A search on an input without signal says so; a search ends with the page that started
    it, and the thresholds are those from before."""
    tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", WORK)
    try:
        rates = tool.ok("status")
        ws = WebSocket(tool.port)
        ws.send({"op": "threshold_search", "id": 1, "channels": [5]})
        check(ws.reply()["ok"], "search: started on channel 5 (no signal)")
        done = search_until_done(ws, time.monotonic() + 120)
        result = done["channels"]["5"].get("result", "") if done else ""
        check("no plateau found" in result and "no signal" in result,
              "search: channel 5 says: %s" % result)
        check(done is not None and done["channels"]["5"].get("threshold_v", 0) is None,
              "search: no threshold is reported for a channel where none was found: %s"
              % (done["channels"]["5"] if done else None))
        ws.close()

        before = {c: ch.get("threshold_v") for c, ch in channels(tool).items()}
        page = WebSocket(tool.port)
        page.send({"op": "threshold_search", "id": 2})
        check(page.reply()["ok"], "search: started on every channel from a page")
        # Under way: the first points came in.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            f = page.recv()
            if f.get("type") == "live" and f.get("search") and any(
                    ch["points"] for ch in f["search"]["channels"].values()):
                break
        page.close()
        deadline = time.monotonic() + 120
        running = True
        while running and time.monotonic() < deadline:
            running = tool.ok("status").get("search_running", True)
        check(not running, "search: ends when its page is closed")
        after = {c: ch.get("threshold_v") for c, ch in channels(tool).items()}
        check(after == before, "search: the thresholds are back: %s (before %s)" % (after, before))
        tool.stop()
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


def search_request_checks():
    """A search is asked for a list of different channels; while it runs its channels'
    thresholds are its own; aborted, it leaves no running flag and every threshold as before."""
    tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", WORK)
    try:
        for channels_asked, expected in (([], "one or more different channel numbers"),
                                          ([1, 1], "channel 1 is listed twice"),
                                          ([2, 99], "below 8")):
            status, reply = tool.api("threshold_search", channels=channels_asked)
            check(reply["ok"] is False and expected in reply.get("error", ""),
                  "search: %s is refused: %s" % (channels_asked, reply.get("error", "")))
            check(tool.ok("status").get("search_running") is False,
                  "search: no search runs after %s was refused" % channels_asked)

        before = {c: ch.get("threshold_v") for c, ch in channels(tool).items()}
        page = WebSocket(tool.port)
        page.send({"op": "threshold_search", "id": 1, "channels": [3, 5]})
        check(page.reply()["ok"], "search: started on channels 3 and 5")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            f = page.recv()
            if f.get("type") == "live" and f.get("search") and \
                    f["search"]["channels"].get("3", {}).get("points"):
                break
        status, reply = tool.api("set_channel", channel=3, threshold_v=0.1)
        check(reply["ok"] is False and "being searched" in reply.get("error", ""),
              "search: a searched channel's threshold can't be set meanwhile: %s"
              % reply.get("error", ""))
        status, reply = tool.api("set_channel", channel=4, threshold_v=0.1)
        check(reply["ok"] is True, "search: a channel outside the search can be set meanwhile")
        before[4] = reply.get("channel", {}).get("threshold_v")
        page.send({"op": "threshold_search_abort", "id": 2})
        check(page.reply()["ok"], "search: aborted")
        check(tool.ok("status").get("search_running") is False,
              "search: not running once the abort is answered")
        after = {c: ch.get("threshold_v") for c, ch in channels(tool).items()}
        check(after == before, "search: aborted, the thresholds are back: %s (before %s)"
              % (after, before))
        page.send({"op": "threshold_search", "id": 3, "channels": [5]})
        check(page.reply()["ok"], "search: a new search starts after the abort")
        page.close()
        tool.stop()
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


def open_raw(port, text):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(text.encode())
    return s


def answer_of(sock, deadline):
    """The status line and body of what the server sent on `sock`, up to its close."""
    data = b""
    while time.monotonic() < deadline:
        if not select.select([sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
        if data.startswith(b"HTTP/1.1 101"):
            break
    return data.decode(errors="replace")


def closed_by_server(sock, deadline):
    """True once the server closed `sock` (whatever it sent before), False at the deadline."""
    while time.monotonic() < deadline:
        if select.select([sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
            try:
                if not sock.recv(65536):
                    return True
            except OSError:
                return True
    return False


def load_checks():
    """Connections held open leave the server answering: WebSockets are bounded per client, a
    request that does not arrive is dropped after a while."""
    tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", WORK)
    host = "127.0.0.1:%d" % tool.port
    try:
        handshake = ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Origin: http://%s\r\n\r\n" % (host, host))
        sockets = [open_raw(tool.port, handshake) for _ in range(24)]
        try:
            status, reply = post(tool.port, b'{"op": "status"}')
        except OSError as e:
            status, reply = 0, str(e)
        check(status == 200 and reply["ok"], "load: answered beside 24 WebSockets (%s)" % status)
        answers = [answer_of(s, time.monotonic() + 20) for s in sockets]
        opened = sum(a.startswith("HTTP/1.1 101") for a in answers)
        refused = [a for a in answers if a.startswith("HTTP/1.1 503")]
        check(0 < opened <= 8 and opened + len(refused) == 24,
              "load: %d WebSockets of one client open, %d refused" % (opened, len(refused)))
        check(refused and "at most 8 from one address" in refused[0],
              "load: the refusal names the limit: %s" % (refused[0].splitlines()[-1] if refused else ""))
        for s in sockets:
            s.close()
        # The places are given back: a page connects again.
        deadline = time.monotonic() + 20
        ws = WebSocket(tool.port)
        while ws.status != 101 and time.monotonic() < deadline:
            ws.close()
            ws = WebSocket(tool.port)
        check(ws.status == 101, "load: a WebSocket opens once the others closed")
        ws.close()

        # Requests that never arrive whole: the server answers others meanwhile and drops them.
        half = [open_raw(tool.port, "POST /api HTTP/1.1\r\nHost: %s\r\nContent-Le" % host)
                for _ in range(24)]
        try:
            status, reply = post(tool.port, b'{"op": "status"}')
        except OSError as e:
            status, reply = 0, str(e)
        # Answered while every one of them is still held, not only once some were dropped.
        still = sum(1 for s in half if not select.select([s], [], [], 0)[0])
        check(status == 200 and reply["ok"] and still == len(half),
              "load: answered while %d of %d half-sent requests are held (%s)"
              % (still, len(half), status))
        deadline = time.monotonic() + 60
        closed = sum(closed_by_server(s, deadline) for s in half)
        check(closed == len(half), "load: the %d half-sent requests are dropped" % closed)
        for s in half:
            s.close()
        check(tool.stop() == 0, "load: tdc web ends cleanly")
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


def held_connections_checks():
    """Many idle, half-sent or busy connections from one address keep no answer waiting for
    their time-out, neither to another address nor to the same one: beyond 32 from one address
    the ones that waited longest without a request are dropped (a new connection while 32 are
    busy, itself), each saying why and naming the limit."""
    tool = Tool(TDC, "--listen", "0.0.0.0:0", "--data-dir", WORK)
    timeout_s = 5  # the server's time for a request to arrive (kRequestTimeoutMs)
    try:
        # A request whose body never comes: its connection is busy until the time-out.
        busy = (b"POST /api HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                b"Content-Length: 100\r\n\r\n" % (tool.port, tool.token.encode()))
        # WHAT, ADDRESSES HOLDING, CONNECTIONS EACH, WHAT THEY SEND, ADDRESS ASKING, THE OLDEST
        # DROPPED (beyond 32 from one address, or 88 in all)
        cases = [("idle connections, the same address", ["127.0.0.1"], 300, b"", "127.0.0.1", 268),
                 ("half-sent requests, another address", ["127.0.0.2"], 300,
                  b"POST /api HTTP/1.1\r\nContent-Le", "127.0.0.1", 268),
                 ("idle connections, another address", ["127.0.0.1"], 300, b"", "127.0.0.2", 268),
                 ("busy connections, another address", ["127.0.0.2"], 300, busy, "127.0.0.1", 268),
                 ("idle connections, three addresses at their bound", ["127.0.0.4", "127.0.0.5",
                                                                      "127.0.0.6"], 32, b"",
                  "127.0.0.1", 96 - 88)]
        for what, holders, each, sent, asker, beyond in cases:
            held, barriers = [], []
            count = each * len(holders)
            for i in range(count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind((holders[i // each], 0))
                s.connect(("127.0.0.1", tool.port))
                if sent:
                    s.sendall(sent)
                held.append(s)
                if sent == busy and i % 8 == 7:
                    # An answer to a third address: the server has taken the requests before.
                    barriers.append(post(tool.port, b'{"op": "status"}', token=tool.token,
                                         source="127.0.0.3")[0])
            if barriers:
                check(all(b == 200 for b in barriers),
                      "held connections: a third address is answered meanwhile: %s" % barriers)
            asking = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            asking.bind((asker, 0))
            asking.settimeout(30)
            start = time.monotonic()
            asking.connect(("127.0.0.1", tool.port))
            body = b'{"op": "status"}'
            asking.sendall(b"POST /api HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                           b"Content-Length: %d\r\n\r\n%s"
                           % (tool.port, tool.token.encode(), len(body), body))
            answer = answer_of(asking, start + 30)
            waited = time.monotonic() - start
            asking.close()
            # Generous: before any held connection could have timed out.
            check(answer.startswith("HTTP/1.1 200") and '"ok":true' in answer and waited < timeout_s,
                  "held connections: answered beside %d %s after %.1f s (%s)"
                  % (count, what, waited, answer.split("\r\n")[0]))
            deadline = time.monotonic() + 2 * timeout_s
            limit = "at most 32 from one address, 88 in all"
            if sent == busy:
                # The first 32 are busy: every later one is dropped as it comes.
                answers = [answer_of(s, deadline) for s in held]
                dropped = [a for a in answers if limit in a]
                check(len(dropped) == beyond,
                      "held connections: %d of the %d beyond the bound are dropped naming it: %s"
                      % (len(dropped), beyond, dropped[0].splitlines()[-1] if dropped else ""))
            else:
                dropped = [answer_of(s, deadline) for s in held[:beyond]]
                check(all(limit in a for a in dropped),
                      "held connections: the %d oldest beyond the bounds are dropped naming them: %s"
                      % (beyond, dropped[0].splitlines()[-1] if dropped and dropped[0] else dropped[:1]))
            for s in held:
                s.close()
        check(tool.stop() == 0, "held connections: tdc web ends cleanly")
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


def request_field_checks():
    """Every request names what it got wrong: a field the request does not know, a field of the
    wrong type, a name holding a NUL, a folder leading out of the data folder through a link.
    A histogram range longer than the memory's bins widens the bins, said with the values used,
    and a delay is set to the nearest step of the range that is enforced."""
    data = tempfile.mkdtemp(prefix="fields-", dir=WORK)
    outside = tempfile.mkdtemp(prefix="outside-", dir=WORK)
    os.makedirs(os.path.join(data, "sub"))
    os.symlink(outside, os.path.join(data, "out"))
    os.symlink(os.path.join(data, "sub"), os.path.join(data, "in"))
    os.symlink(outside, os.path.join(data, "sub", "deeper"))
    tool = Tool(TDC, "--listen", "127.0.0.1:0", "--data-dir", data)
    try:
        # OP, FIELDS, WHAT THE ERROR SAYS
        refused = [
            ("status", dict(verbose=True), 'status: unknown field "verbose" (known: none)'),
            ("set_channel", dict(channel=1, threshhold_v=0.3),
             'set_channel: unknown field "threshhold_v" (known: channel, threshold_v, edge, '
             'dead_time_s, delay_s, clamp)'),
            ("record_start", dict(pattern="x_{:03d}.ttm", max_size=1.5),
             '"max_size": a whole number of bytes or a size such as "200MB" expected, not 1.5'),
            ("record_start", dict(pattern="x_{:03d}.ttm", max_size=-3),
             '"max_size": a whole number of bytes or a size such as "200MB" expected, not -3'),
            ("get_channel", dict(channel="1"), '"channel": a number expected, not string'),
            ("histogram_start", dict(reference=1, measure=2, left_s=0, right_s=1e-8,
                                     bin_width_s=1e-10, window_s=0.1, accumulate="yes"),
             '"accumulate": true or false expected, not string'),
            ("threshold_search", dict(channels=3), '"channels": a list expected, not 3'),
            ("record_start", dict(pattern="a\x00b.ttm"), "a\\x00b.ttm"),
            ("record_start", dict(folder="out", pattern="x.ttm"), "leads out of the data folder"),
            ("record_start", dict(folder="sub/deeper", pattern="x.ttm"),
             "leads out of the data folder"),
            ("set_channel", dict(channel=1, delay_s=1.9985e-9),
             "between -1.99609 ns and 1.99609 ns"),
        ]
        for op, fields, says in refused:
            status, reply = tool.api(op, **fields)
            check(status == 200 and reply["ok"] is False and says in reply.get("error", "")
                  and reply.get("error_kind") == "invalid_argument",
                  "fields: %s %s is refused as %s: %s"
                  % (op, fields, reply.get("error_kind"), reply.get("error")))
        status, reply = post(tool.port, b'["status"]')
        check(status == 200 and reply.get("error_kind") == "invalid_argument"
              and "malformed request dropped" in reply.get("error", ""),
              "fields: a malformed request is refused as %s" % reply.get("error_kind"))
        check(os.listdir(outside) == [] and not os.path.exists(os.path.join(data, "a")),
              "fields: nothing was written: %s" % os.listdir(outside))

        reply = tool.ok("record_start", folder="in", pattern="inside.ttm")
        # What the running recording refuses: not now, answered as such.
        # OP, FIELDS, WHAT THE ERROR SAYS
        busy = [("record_start", dict(pattern="other.ttm"), "a recording is running"),
                ("correlation_start", dict(a=1, b=2, range_s=1e-8, bin_width_s=1e-10),
                 "the time tagger is recording")]
        for op, fields, says in busy:
            status, reply_busy = tool.api(op, **fields)
            check(status == 200 and reply_busy["ok"] is False
                  and says in reply_busy.get("error", "")
                  and reply_busy.get("error_kind") == "state",
                  "fields: %s while recording is refused as %s: %s"
                  % (op, reply_busy.get("error_kind"), reply_busy.get("error")))
        tool.ok("record_stop")
        check(os.path.exists(os.path.join(data, "sub", "inside.ttm")),
              "fields: a link to a folder inside the data folder is followed: %s" % reply["file"])

        lsb = tool.ok("status")["lsb_s"]
        channel = tool.ok("get_channel", channel=1)
        check(abs(channel["delay_max_s"] - 511 * lsb) < lsb / 1000
              and abs(channel["delay_min_s"] + 511 * lsb) < lsb / 1000,
              "fields: the delay range named is the one enforced: %s .. %s"
              % (channel["delay_min_s"], channel["delay_max_s"]))
        # ASKED, STEP SET, ROUNDED
        for asked, step, rounded in ((1.998e-9, 511, True), (-5.9e-12, -2, True),
                                     (-256 * lsb, -256, False)):
            reply = tool.ok("set_channel", channel=1, delay_s=asked)
            notes = "; ".join(reply.get("notes", []))
            check(abs(reply["channel"]["delay_s"] - step * lsb) < lsb / 1000
                  and (("set to" in notes) == rounded),
                  "fields: a delay of %g s is set to %d LSB, %s: %s"
                  % (asked, step, "said" if rounded else "nothing said", notes))

        # A range of 1 ms in bins of 31.25 ps would take 32 million bins.
        reply = tool.ok("histogram_start", reference=1, measure=2, left_s=0, right_s=1e-3,
                        bin_width_s=31.25e-12, window_s=0.1, accumulate=False)
        notes = "; ".join(reply.get("notes", []))
        check(reply["right_s"] >= 1e-3 * (1 - 1e-9) and reply["bins"] <= 16384 and reply["bin_width_s"] > 31.25e-12
              and "bin width" in notes and "%d bins" % reply["bins"] in notes,
              "fields: a long histogram range widens the bins, said: %s (%d bins to %s s)"
              % (notes, reply["bins"], reply["right_s"]))
        tool.ok("histogram_stop")
        check(tool.stop() == 0, "fields: tdc web ends cleanly")
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


def correlation_checks():
    """The correlation gives g(2)(0): the antibunching dip."""
    tool = Tool(TDC, "antibunching", "--listen", "127.0.0.1:0", "--data-dir", WORK)
    try:
        ws = WebSocket(tool.port)
        ws.send({"op": "correlation_start", "id": 1, "a": 1, "b": 2, "range_s": 20e-9,
                 "bin_width_s": 1e-9})
        check(ws.reply()["ok"], "correlation: started on the antibunching source")
        corr, deadline = None, time.monotonic() + 30
        while time.monotonic() < deadline:
            f = ws.recv()
            c = f.get("correlation") if f.get("type") == "live" else None
            # Enough accidentals next to 0 for the dip to stand out by 10 sigma.
            if c and c["duration_s"] > 0 and c["counts_a"] * c["counts_b"] * 2e-9 / c["duration_s"] > 400:
                corr = c
                break
        ws.send({"op": "correlation_stop", "id": 2})
        ws.reply()
        ws.close()
        check(corr is not None and corr.get("g2_zero") is not None,
              "correlation: g(2)(0) given: %s" % (corr or {}).get("g2_zero"))
        if corr and corr.get("g2_zero") is not None:
            accidentals = corr["counts_a"] * corr["counts_b"] * 2e-9 / corr["duration_s"]
            check(corr["g2_zero"] < 1 - 10 / math.sqrt(accidentals),
                  "correlation: g(2)(0) = %.3f shows the dip (%.0f accidentals)"
                  % (corr["g2_zero"], accidentals))
            check(abs(corr["g2_zero_window_s"] - 0.5e-9) < 1e-15,
                  "correlation: over the bins next to 0")
        if corr:
            # The bins by their edges, as the tool and Python name them; the centres under
            # their former name still come.
            edges, centres = corr.get("bin_edges_s") or [], corr.get("centres_s") or []
            check(len(edges) == len(corr["counts"]) + 1 == 41 and
                  abs(edges[0] + 20e-9) < 1e-15 and abs(edges[-1] - 20e-9) < 1e-15,
                  "correlation: bin_edges_s, one more than the counts, from -range to range "
                  "(%d edges, %d counts)" % (len(edges), len(corr["counts"])))
            check(len(centres) == len(corr["counts"]) and
                  all(abs(c - (lo + hi) / 2) < 1e-15
                      for c, lo, hi in zip(centres, edges, edges[1:])),
                  "correlation: the former centres_s are the bins' centres")
        tool.stop()
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


# The first histogrammer, time tagger and threshold module of this instrument fail to load (a
# version the library does not know); a second one of each kind loads.
FIRST_FAILED = """{"name": "first-failed", "serial_number": "VTDC-FF",
 "tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 4},
 "modules": [
  {"name": "tdc", "type": "tdc", "address": "0x10000", "children": [
    {"name": "ch0", "type": "channel", "address": "0x11000", "metadata": [{"handle": "tdc"}, 0, 10]},
    {"name": "ch1", "type": "channel", "address": "0x12000", "metadata": [{"handle": "tdc"}, 1, 10]},
    {"name": "ch2", "type": "channel", "address": "0x13000", "metadata": [{"handle": "tdc"}, 2, 10]},
    {"name": "ch3", "type": "channel", "address": "0x14000", "metadata": [{"handle": "tdc"}, 3, 10]}]},
  {"name": "hist_sync", "type": "hist_synchronizer", "address": "0x22000"},
  {"name": "hist0", "type": "histogrammer", "version": "9.0.0", "address": "0x23000",
   "metadata": [{"handle": "tdc"}, {"handle": "hist_sync"}, 0]},
  {"name": "hist1", "type": "histogrammer", "address": "0x24000",
   "metadata": [{"handle": "tdc"}, {"handle": "hist_sync"}, 1]},
  {"name": "ttm0", "type": "ttm", "version": "9.0.0", "address": "0x25000",
   "metadata": [{"handle": "tdc"}]},
  {"name": "ttm1", "type": "ttm", "address": "0x26000", "metadata": [{"handle": "tdc"}]},
  {"name": "counter", "type": "counter", "address": "0x20000", "metadata": [{"handle": "tdc"}, 0]},
  {"name": "iic", "type": "iic", "address": "0x40000", "children": [
    {"name": "dac_thr", "type": "ad56xx", "address": "0x0C", "metadata": ["0x35363735", 2500000, 8]}]},
  {"name": "threshold0", "type": "threshold", "version": "9.0.0", "address": "0x2B000", "metadata": [
    {"handle": "tdc"}, {"handle": "dac_thr"}, 0, 4, 1, {"handle": "dac_thr"}, 1, 4, 1]},
  {"name": "threshold1", "type": "threshold", "address": "0x2C000", "metadata": [
    {"handle": "tdc"}, {"handle": "dac_thr"}, 0, 4, 1, {"handle": "dac_thr"}, 1, 4, 1]}]}
"""


def failed_module_checks():
    """A module that failed to load is reported with its load error by every request that needs
    it; the next one of its kind never stands in for it."""
    description = os.path.join(WORK, "first_failed.json")
    with open(description, "w") as f:
        f.write(FIRST_FAILED)
    tool = Tool(TDC, description, "--listen", "127.0.0.1:0", "--data-dir", WORK)
    try:
        status = tool.ok("status")
        check(status["histogrammer"] is False and status["timetagger"] is False
              and status["thresholds"] is False and status["counter"] is True,
              "failed module: the status shows no histogrammer, time tagger or thresholds")
        histogram = dict(reference=0, measure=1, left_s=0, right_s=1e-7, bin_width_s=1e-9,
                         window_s=0.1)
        correlation = dict(a=1, b=2, range_s=1e-8, bin_width_s=1e-9)
        cases = [("histogram_start", histogram, "TDC New Histogram module #0", "0x23000"),
                 ("correlation_start", correlation, "TTM module #0", "0x25000"),
                 ("record_start", dict(folder=".", pattern="failed.ttm"), "TTM module #0",
                  "0x25000"),
                 ("set_channel", dict(channel=1, threshold_v=0.2), "Programmable Threshold module #0",
                  "0x2b000"),
                 ("threshold_search", dict(channels=[1]), "Programmable Threshold module #0",
                  "0x2b000")]
        for op, fields, module, address in cases:
            code, reply = tool.api(op, **fields)
            error = reply.get("error", "")
            check(code == 200 and reply["ok"] is False and reply["error_kind"] == "unsupported"
                  and error.startswith(module + " failed to load: ") and address in error,
                  "failed module: %s refused with the load error: %s" % (op, error))
        check(not os.path.exists(os.path.join(WORK, "failed.ttm")),
              "failed module: no recording file made")
        check(tool.stop() == 0, "failed module: tdc web ends with exit code 0")
    finally:
        if tool.proc.poll() is None:
            tool.proc.kill()


loopback_checks()
token_checks()
settings_checks()
search_checks()
search_request_checks()
load_checks()
held_connections_checks()
request_field_checks()
correlation_checks()
failed_module_checks()
if not failures:
    shutil.rmtree(WORK)
print("web API checks: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
sys.exit(1 if failures else 0)
