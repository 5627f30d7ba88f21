"""Sockets, TLS 1.3 (pyOpenSSL, for the keying-material exporter) and a small
HTTP/1.1 server core shared by the engine origin, the account server and the
job storage."""

import errno
import os
import socket
import subprocess
import threading
import time
import traceback

from OpenSSL import SSL

from . import keys

MAX_HEADER_BYTES = 65536
# What the agent's HTTP client says it is.
USER_AGENT = "brelo-core/0.2.1"


class Closed(Exception):
    """The peer closed the connection (or it broke)."""


class Stream:
    """A byte stream over a plain socket or a pyOpenSSL connection, with a
    read buffer."""

    def __init__(self, sock, tls=None):
        self.sock = sock
        self.tls = tls
        self.buf = bytearray()
        self.lock = threading.Lock()  # serialises writers
        self.tls_info = None          # what the client's TLS handshake showed (servers)

    @property
    def conn(self):
        return self.tls if self.tls is not None else self.sock

    def _recv(self, n=65536):
        try:
            data = self.conn.recv(n)
        except (SSL.ZeroReturnError, SSL.SysCallError, ConnectionError, OSError):
            raise Closed()
        except SSL.Error as e:
            raise Closed(str(e))
        if not data:
            raise Closed()
        return data

    def read_exact(self, n):
        while len(self.buf) < n:
            self.buf += self._recv()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_until(self, marker, limit=MAX_HEADER_BYTES):
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                out = bytes(self.buf[:i + len(marker)])
                del self.buf[:i + len(marker)]
                return out
            if len(self.buf) > limit:
                raise Closed("header too long")
            self.buf += self._recv()

    def write(self, data):
        with self.lock:
            try:
                self.conn.sendall(bytes(data))
            except (SSL.Error, OSError) as e:
                raise Closed(str(e))

    def close(self):
        try:
            if self.tls is not None:
                try:
                    self.tls.shutdown()
                except SSL.Error:
                    pass
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def export_keying_material(self, label, length, context):
        return self.tls.export_keying_material(label, length, context)


def server_context(tls12_only=False, cert=None, key=None, only_version=None):
    """TLS 1.3 only; or, as a knob, TLS 1.2 only, or only the version
    `only_version` (an SSL.TLS1_x_VERSION; versions before 1.2 need OpenSSL's
    security level 0). cert/key: another certificate chain and key (PEM files)
    than the test server's."""
    ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
    version = only_version or (SSL.TLS1_2_VERSION if tls12_only else SSL.TLS1_3_VERSION)
    if version < SSL.TLS1_2_VERSION:
        ctx.set_cipher_list(b"DEFAULT:@SECLEVEL=0")
    ctx.set_min_proto_version(version)
    ctx.set_max_proto_version(version)
    ctx.use_certificate_chain_file(cert or keys.SERVER_CERT)
    ctx.use_privatekey_file(key or keys.SERVER_KEY)
    ctx.set_alpn_select_callback(_record_alpn)
    return ctx


_alpn_offers = {}


def _record_alpn(conn, offered):
    """Note which ALPN protocols a client offered; select none of them."""
    _alpn_offers[id(conn)] = [p.decode("latin-1") for p in offered]
    return SSL.NO_OVERLAPPING_PROTOCOLS


def tls_info(conn):
    sni = conn.get_servername()
    return {"version": conn.get_protocol_version_name(), "cipher": conn.get_cipher_name(),
            "sni": sni.decode() if sni else None,
            "alpn_offered": _alpn_offers.pop(id(conn), []),
            "client_certificate": conn.get_peer_certificate() is not None}


def client_context(ca=None):
    ctx = SSL.Context(SSL.TLS_CLIENT_METHOD)
    ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
    ctx.load_verify_locations(ca or keys.CA_CERT)
    ctx.set_verify(SSL.VERIFY_PEER, lambda conn, cert, err, depth, ok: bool(ok))
    return ctx


def tls_connect(host, port, server_name="localhost", ca=None, alpn=()):
    sock = socket.create_connection((host, port), timeout=10)
    sock.settimeout(None)
    ctx = client_context(ca)
    if alpn:
        ctx.set_alpn_protos([p.encode() for p in alpn])
    conn = SSL.Connection(ctx, sock)
    conn.set_tlsext_host_name(server_name.encode())
    conn.set_connect_state()
    conn.do_handshake()
    return Stream(sock, conn)


class Listener:
    """Accepts connections on loopback (127.0.0.1 and, where available, ::1)
    and hands each one, as a Stream, to handler(stream) on its own thread."""

    def __init__(self, port, handler, tls=False, tls_context=None, name="listener"):
        self.handler = handler
        self.tls_context = (tls_context or server_context()) if tls else None
        self.name = name
        self.socks = []
        self.closed = False
        self.connections = 0
        # Knob: accept TCP connections and then say nothing, never starting TLS.
        self.stall_before_tls = False
        self.stop = threading.Event()
        # A port the system picks (port 0) must be free on both loopback
        # addresses: a client that tries ::1 first would otherwise reach
        # whatever else listens there on the same number.
        for _ in range(50):
            self.socks, got = self._bind(port)
            if got is not None:
                port = got
                break
        else:
            raise OSError("no port free on both 127.0.0.1 and ::1")
        self.port = port
        for s in self.socks:
            threading.Thread(target=self._accept_loop, args=(s,), daemon=True,
                             name=name + "-accept").start()

    @staticmethod
    def _bind(port):
        """(sockets, port), or ([], None) when a chosen port is taken on ::1."""
        socks = []
        for family, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            s = socket.socket(family, socket.SOCK_STREAM)
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((addr, port))
                s.listen(64)
            except OSError as e:
                s.close()
                if family == socket.AF_INET:
                    raise
                if port == 0 or e.errno != errno.EADDRINUSE:
                    continue          # no IPv6 loopback here: IPv4 alone
                if socks and socks[0].getsockname()[1] == port and chosen:
                    for x in socks:
                        x.close()
                    return [], None
                continue
            if family == socket.AF_INET:
                chosen = port == 0
                port = s.getsockname()[1]
            socks.append(s)
        return socks, port

    def _accept_loop(self, s):
        while not self.closed:
            try:
                client, _ = s.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(client,), daemon=True,
                             name=self.name + "-conn").start()

    def _serve(self, client):
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stream = None
        try:
            if self.stall_before_tls:
                self.stop.wait()
                return
            if self.tls_context is not None:
                conn = SSL.Connection(self.tls_context, client)
                conn.set_accept_state()
                conn.do_handshake()
                stream = Stream(client, conn)
                stream.tls_info = tls_info(conn)
            else:
                stream = Stream(client)
            self.handler(stream)
        except Closed:
            pass
        except SSL.Error:
            pass
        except Exception:
            traceback.print_exc()
        finally:
            if stream is not None:
                stream.close()
            else:
                client.close()

    def close(self):
        self.closed = True
        self.stop.set()
        for s in self.socks:
            try:
                # Wakes the accept loop: a socket closed under a blocked
                # accept stays bound, and the next operator in this
                # process could not listen on the same port.
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass


class Unanswered:
    """A port on 127.0.0.1 whose connects never complete: a listener with a
    backlog of 0 that never accepts, its one queue place taken by a
    connection of its own, so the kernel drops every further SYN and a
    client's connect stays in progress until the client gives it up."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.filler.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class DeafResolver:
    """Name lookups that hang: this mount namespace's /etc/resolv.conf is
    bound over by one that names a name server on 127.0.0.1:53 which takes
    queries and never answers, so a lookup of a name /etc/hosts lacks takes
    about timeout_s (one try of the one server). Only inside a scenario's own
    namespaces, where the harness is root; the file goes in folder."""

    def __init__(self, folder, timeout_s):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        path = os.path.join(folder, "resolv.conf")
        with open(path, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n" % timeout_s)
        subprocess.run(["mount", "--bind", path, "/etc/resolv.conf"], check=True)

    def close(self):
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# HTTP/1.1


class Request:
    def __init__(self, method, target, version, headers, body, stream):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.stream = stream
        self.path, _, self.query = target.partition("?")
        self.time = time.time()

    def header(self, name, default=None):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def log_entry(self):
        return {"method": self.method, "target": self.target, "path": self.path,
                "headers": list(self.headers), "body": self.body, "time": self.time}


class Response:
    def __init__(self, status=200, body=b"", headers=None, content_type=None, reason=None,
                 stall=0.0, close=False, extra_byte=False, cut_short=0):
        self.status = status
        self.body = body if isinstance(body, (bytes, bytearray)) else str(body).encode()
        self.headers = list(headers or [])
        if content_type:
            self.headers.append(("Content-Type", content_type))
        self.reason = reason
        self.stall = stall              # seconds to wait after the headers (a stalled body)
        self.close = close              # close the connection after answering
        self.extra_byte = extra_byte    # append one byte to the body (announced in its length)
        self.cut_short = cut_short      # announce this many bytes more, then close


REASONS = {200: "OK", 201: "Created", 204: "No Content", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
           410: "Gone", 412: "Precondition Failed", 428: "Precondition Required",
           429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable", 101: "Switching Protocols"}


def knob_response(data, knob, seconds=5.0):
    """An answer serving `data` with one kind of misbehaviour: "404", "500",
    "extra_byte" (one byte more than published), "wrong_byte" (last byte
    changed), "stall" (half the body, then a pause of `seconds`), "cut_short"
    (the connection closes before the announced end)."""
    ctype = "application/octet-stream"
    if knob in ("404", "500"):
        return Response(int(knob), b"knob")
    if knob == "extra_byte":
        return Response(200, data, content_type=ctype, extra_byte=True)
    if knob == "wrong_byte":
        return Response(200, data[:-1] + bytes([data[-1] ^ 0xFF]) if data else b"\x00",
                        content_type=ctype)
    if knob == "stall":
        return Response(200, data, content_type=ctype, stall=seconds)
    if knob == "cut_short":
        half = len(data) // 2
        return Response(200, data[:half], content_type=ctype, cut_short=len(data) - half)
    raise ValueError("unknown knob %r" % knob)


def read_request(stream):
    head = stream.read_until(b"\r\n\r\n").decode("latin-1")
    lines = head.split("\r\n")
    try:
        method, target, version = lines[0].split(" ", 2)
    except ValueError:
        raise Closed("bad request line")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    req = Request(method, target, version, headers, b"", stream)
    te = (req.header("Transfer-Encoding") or "").lower()
    if "chunked" in te:
        body = bytearray()
        while True:
            size_line = stream.read_until(b"\r\n").decode("latin-1").strip()
            size = int(size_line.split(";")[0], 16)
            if size == 0:
                while stream.read_until(b"\r\n") != b"\r\n":
                    pass
                break
            body += stream.read_exact(size)
            stream.read_exact(2)
        req.body = bytes(body)
    else:
        n = int(req.header("Content-Length") or 0)
        if req.header("Expect", "").lower() == "100-continue":
            stream.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        req.body = stream.read_exact(n) if n else b""
    return req


def write_response(stream, resp, head_only=False):
    reason = resp.reason or REASONS.get(resp.status, "Status")
    out = ["HTTP/1.1 %d %s" % (resp.status, reason)]
    body = resp.body + b"\x00" if resp.extra_byte else resp.body
    names = {k.lower() for k, _ in resp.headers}
    headers = list(resp.headers)
    if "content-length" not in names and resp.status not in (101, 204):
        headers.append(("Content-Length", str(len(body) + resp.cut_short)))
    if resp.close or resp.cut_short:
        headers.append(("Connection", "close"))
    out += ["%s: %s" % kv for kv in headers]
    stream.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
    if head_only or resp.status in (101, 204):
        return
    if resp.stall:
        half = len(body) // 2
        stream.write(body[:half])
        time.sleep(resp.stall)
        body = body[half:]
    if body:
        stream.write(body)
    if resp.cut_short:
        raise Closed("body cut short on purpose")


def serve_http(stream, handle, upgrade=None):
    """Answer requests on one connection until it closes. handle(request)
    returns a Response. upgrade(request) may take the connection over (it
    returns True when it did)."""
    while True:
        req = read_request(stream)
        if upgrade is not None and upgrade(req):
            return
        try:
            resp = handle(req)
        except Exception:
            traceback.print_exc()
            resp = Response(500, b"harness handler failed")
        write_response(stream, resp, head_only=req.method == "HEAD")
        if resp.close or (req.header("Connection") or "").lower() == "close":
            return


def http_request(method, url, headers=(), body=b"", ca=None, timeout=15, user_agent=USER_AGENT):
    """A minimal HTTP/1.1 client for the self-tests (one request per connection);
    user_agent None leaves the header out."""
    import urllib.parse
    u = urllib.parse.urlsplit(url)
    host = u.hostname
    port = u.port or (443 if u.scheme == "https" else 80)
    if u.scheme == "https":
        stream = tls_connect(host, port, server_name=host, ca=ca)
    else:
        sock = socket.create_connection((host, port), timeout=timeout)
        stream = Stream(sock)
    target = u.path or "/"
    if u.query:
        target += "?" + u.query
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s:%d" % (host, port),
             "Connection: close", "Content-Length: %d" % len(body)]
    if user_agent is not None:
        lines.append("User-Agent: " + user_agent)
    lines += ["%s: %s" % kv for kv in headers]
    stream.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    head = stream.read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
    status = int(head[0].split(" ")[1])
    hdrs = []
    for line in head[1:]:
        if line:
            k, _, v = line.partition(":")
            hdrs.append((k.strip(), v.strip()))
    n = next((int(v) for k, v in hdrs if k.lower() == "content-length"), None)
    if n is not None:
        data = stream.read_exact(n)
    else:
        data = bytearray()
        try:
            while True:
                data += stream._recv()
        except Closed:
            pass
        data = bytes(data)
    stream.close()
    return status, hdrs, data
