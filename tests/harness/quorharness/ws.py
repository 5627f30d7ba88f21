"""RFC 6455 WebSocket layer over a net.Stream, for both ends: the engine
(server: unmasked frames out, masked frames required in) and the small device
client of the self-tests. It can also write frames no sound peer would."""

import base64
import hashlib
import os
import queue
import struct
import threading
import time

from . import net

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

MAX_MESSAGE = 1 << 20


class WsError(Exception):
    pass


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def encode_frame(opcode, payload, mask, fin=True, rsv=0, mask_key=None):
    payload = bytes(payload)
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", b0, mbit | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, mbit | 126, n)
    else:
        head = struct.pack("!BBQ", b0, mbit | 127, n)
    if mask:
        key = mask_key or os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if n < 4096 else \
            _xor_mask(payload, key)
        head += key
    return head + payload


def _xor_mask(payload, key):
    k = (key * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(k, "big")).to_bytes(len(payload), "big")


class Message:
    """One received message or control frame."""

    def __init__(self, kind, data=b"", code=None):
        self.kind = kind    # "binary", "text", "ping", "pong", "close"
        self.data = data
        self.code = code
        self.time = time.monotonic()

    def __repr__(self):
        return "Message(%s, %d bytes)" % (self.kind, len(self.data))


class WebSocket:
    """One open WebSocket. A reader thread turns frames into Messages on a
    queue; pings are answered unless `answer_pings` is False. Frame rule
    violations by the peer are recorded in `violations`."""

    def __init__(self, stream, is_server, max_message=MAX_MESSAGE):
        self.stream = stream
        self.is_server = is_server
        self.max_message = max_message
        self.incoming = queue.Queue()
        self.violations = []
        self.answer_pings = True
        self.closed = threading.Event()
        self.close_sent = False
        self.last_rx = time.monotonic()
        self.reader = threading.Thread(target=self._read_loop, daemon=True, name="ws-reader")
        self.reader.start()

    # -- writing

    def send_frame(self, opcode, payload=b"", fin=True, rsv=0, mask=None):
        mask = (not self.is_server) if mask is None else mask
        self.stream.write(encode_frame(opcode, payload, mask, fin, rsv))

    def send_binary(self, data):
        self.send_frame(OP_BINARY, data)

    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode() if isinstance(text, str) else text)

    def send_ping(self, data=b""):
        self.send_frame(OP_PING, data)

    def send_close(self, code=1000, reason=b""):
        if self.close_sent:
            return
        self.close_sent = True
        payload = struct.pack("!H", code) + reason if code is not None else b""
        try:
            self.send_frame(OP_CLOSE, payload)
        except net.Closed:
            pass

    def send_raw(self, data):
        self.stream.write(data)

    def close(self, code=1000):
        self.send_close(code)
        self.closed.wait(2)
        self.stream.close()

    def abort(self):
        """Drop the connection without a close frame."""
        self.stream.close()

    # -- reading

    def recv(self, timeout=None):
        """The next Message, or None after the timeout."""
        try:
            return self.incoming.get(timeout=timeout)
        except queue.Empty:
            return None

    def _read_frame(self):
        s = self.stream
        b0, b1 = s.read_exact(2)
        fin, rsv, opcode = b0 & 0x80, (b0 >> 4) & 7, b0 & 0x0F
        masked, n = b1 & 0x80, b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", s.read_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", s.read_exact(8))[0]
        if rsv:
            self.violations.append("reserved bits set")
        if self.is_server and not masked:
            self.violations.append("unmasked frame from the client")
        if not self.is_server and masked:
            self.violations.append("masked frame from the server")
        if n > self.max_message + 14:
            raise WsError("frame too large: %d" % n)
        key = s.read_exact(4) if masked else None
        payload = s.read_exact(n)
        if key:
            payload = _xor_mask(payload, key) if n >= 4096 else bytes(
                b ^ key[i % 4] for i, b in enumerate(payload))
        return bool(fin), opcode, payload

    def _read_loop(self):
        parts, first_op = [], None
        try:
            while True:
                fin, opcode, payload = self._read_frame()
                self.last_rx = time.monotonic()
                if opcode >= 0x8:
                    if not fin or len(payload) > 125:
                        self.violations.append("bad control frame")
                    if opcode == OP_PING:
                        self.incoming.put(Message("ping", payload))
                        if self.answer_pings:
                            try:
                                self.send_frame(OP_PONG, payload)
                            except net.Closed:
                                pass
                    elif opcode == OP_PONG:
                        self.incoming.put(Message("pong", payload))
                    elif opcode == OP_CLOSE:
                        code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                        self.incoming.put(Message("close", payload[2:], code))
                        self.send_close(code if code is not None else 1000)
                        break
                    else:
                        self.violations.append("unknown control opcode %d" % opcode)
                    continue
                if opcode == OP_CONT:
                    if first_op is None:
                        self.violations.append("continuation without a message")
                        continue
                else:
                    if first_op is not None:
                        self.violations.append("new message inside a fragmented one")
                    first_op, parts = opcode, []
                parts.append(payload)
                if sum(len(p) for p in parts) > self.max_message:
                    raise WsError("message over %d bytes" % self.max_message)
                if fin:
                    data = b"".join(parts)
                    if first_op == OP_TEXT:
                        self.incoming.put(Message("text", data))
                    elif first_op == OP_BINARY:
                        self.incoming.put(Message("binary", data))
                    else:
                        self.violations.append("unknown data opcode %d" % first_op)
                    first_op, parts = None, []
        except (net.Closed, WsError) as e:
            if isinstance(e, WsError):
                self.violations.append(str(e))
            self.incoming.put(Message("eof"))
        finally:
            self.closed.set()


def client_handshake(stream, host, path, protocols=("quor.node.v1",), extra_headers=()):
    """The client side of the opening handshake; returns (status, headers)."""
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % path, "Host: %s" % host, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if protocols:
        lines.append("Sec-WebSocket-Protocol: " + ", ".join(protocols))
    lines += ["%s: %s" % kv for kv in extra_headers]
    stream.write(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = stream.read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
    status = int(head[0].split(" ")[1])
    headers = {}
    for line in head[1:]:
        if line:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
    if status == 101 and headers.get("sec-websocket-accept") != accept_key(key):
        raise WsError("wrong Sec-WebSocket-Accept")
    return status, headers
