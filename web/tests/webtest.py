"""Shared by the tests of `tdc web`: starting the tool, its JSON API over HTTP, and a minimal
WebSocket client (RFC 6455) that can also send what a browser never would."""
import base64
import http.client
import json
import os
import re
import select
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request


class Tool:
    """`tdc web` running in the background; the URL it printed. `instrument`: the tool's options
    that open the instrument (before `web`); the virtual instrument (`web --sim`) without."""

    def __init__(self, tdc, *args, instrument=None):
        command = [tdc, *instrument, "web", *args] if instrument else [tdc, "web", "--sim", *args]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"at (http://\S+)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("tdc web printed no address: %r %s" % (line, self.proc.stderr.read()))
        self.url = m.group(1)
        self.port = int(re.search(r":(\d+)/", self.url).group(1))
        tok = re.search(r"token=(\w+)", self.url)
        self.token = tok.group(1) if tok else None

    def api(self, op, host="127.0.0.1", token=None, **fields):
        """POSTs a request; returns (HTTP status, body as JSON or text)."""
        body = json.dumps(dict(op=op, **fields)).encode()
        return post(self.port, body, host=host, token=token)

    def ok(self, op, **fields):
        status, reply = self.api(op, token=self.token, **fields)
        assert status == 200 and reply.get("ok"), (op, status, reply)
        return reply

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode


class _From(urllib.request.HTTPHandler):
    """Connects from the local address `source`."""

    def __init__(self, source):
        super().__init__()
        self.source = source

    def http_open(self, req):
        return self.do_open(lambda *a, **k: http.client.HTTPConnection(
            *a, source_address=(self.source, 0), **k), req)


def post(port, body, host="127.0.0.1", token=None, headers=None, source=None):
    req = urllib.request.Request("http://127.0.0.1:%d/api" % port, data=body, method="POST")
    req.add_header("Host", "%s:%d" % (host, port))
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    opener = urllib.request.build_opener(_From(source)) if source else urllib.request.build_opener()
    try:
        with opener.open(req, timeout=20) as r:
            text = r.read().decode()
            return r.status, json.loads(text)
    except urllib.error.HTTPError as e:
        text = e.read().decode()
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, text


class WebSocket:
    """A client connection to /ws. `recv_buffer` shrinks the socket's receive buffer (a client
    that stalls fills it quickly)."""

    def __init__(self, port, origin=True, token=None, recv_buffer=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if recv_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
        key = base64.b64encode(os.urandom(16)).decode()
        host = "127.0.0.1:%d" % port
        lines = ["GET /ws HTTP/1.1", "Host: " + host, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append("Origin: " + (origin if isinstance(origin, str) else "http://" + host))
        if token:
            lines.append("Authorization: Bearer " + token)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        self.status = int(head.split(b" ")[1]) if head else 0
        self.refusal = ""
        if self.status != 101:
            self.refusal = self.sock.recv(4096).decode(errors="replace")
        self.buffer = b""

    def send_frame(self, payload, opcode=1, fin=True):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send(self, obj):
        self.send_frame(json.dumps(obj))

    def _read(self, n, deadline):
        while len(self.buffer) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("no frame in time")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv(self, timeout=10):
        deadline = time.monotonic() + timeout
        b0, b1 = self._read(2, deadline)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2, deadline))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8, deadline))[0]
        data = self._read(n, deadline)
        if b0 & 0x0F == 8:
            raise ConnectionError("closed by the server")
        return json.loads(data)

    def reply(self, timeout=10):
        """The next reply, skipping live frames."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.recv(max(0.1, deadline - time.monotonic()))
            if f.get("type") == "reply":
                return f

    def close(self):
        self.sock.close()
