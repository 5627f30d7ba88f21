"""quor-core's HTTP client and account server client against the fake
operator, through the test tool zelvo_probe of the test-operator build (its
built-in account server URL and web roots). Each scenario runs in its own
network namespace; the server side observes what the client did."""

import json
import os
import select
import socket
import subprocess
import threading
import time

from OpenSSL import SSL

from quorharness import net
from quorharness.scenario import scenario

PROBE = os.path.join(os.environ.get("QUOR_BINARY_DIR", "build/test-operator"), "tests", "core", "zelvo_probe")
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def probe(*args, timeout=60):
    p = subprocess.run([PROBE] + [str(a) for a in args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("zelvo_probe %s: status %d: %s" % (args, p.returncode, p.stderr))
    return json.loads(p.stdout)


def check(cond, text):
    if not cond:
        raise AssertionError(text)


class CloseWatch:
    """A scripted answer that holds the request unanswered and notes when the
    client closes the connection."""

    def __init__(self):
        self.closed = threading.Event()
        self.seen = threading.Event()

    def __call__(self, req):
        self.seen.set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([req.stream.sock], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                req.stream.conn.recv(4096)  # nothing more is expected: only the close
            except SSL.WantReadError:
                continue
            except (SSL.Error, OSError):
                self.closed.set()
                break
        return net.Response(200, b"", close=True)  # nobody is left to read it


@scenario("http_builtin_endpoint")
def builtin_endpoint(op):
    acct = op.account
    out = probe("keys")
    check(out == {"status": 200, "body_bytes": len(op.keyset_bytes)}, "keys: %r" % out)
    keys = acct.requests("GET", "/v1/keys")
    check(len(keys) == 1, "one GET /v1/keys")
    headers = {k.lower(): v for k, v in keys[0]["headers"]}
    check(headers.get("user-agent") == "brelo-core/0.2.1", "user agent %r" % headers)
    check("authorization" not in headers, "no Authorization on /v1/keys")

    token = acct.issue_tokens()["access_token"]
    out = probe("me", token)
    check(out == {"value": {"account_id": acct.account_id}}, "me: %r" % out)
    out = probe("me", "not-a-token")
    check(out == {"zelvo": "zelvo 401: unauthorized"}, "me without a valid token: %r" % out)

    out = probe("device_authorization")
    value = out.get("value", {})
    check(set(value) >= {"device_code", "user_code", "verification_uri", "expires_in", "interval"},
          "device authorization: %r" % out)
    form = acct.requests("POST", "/oauth2/device_authorization")[0]
    check(b"os=linux&arch=x86_64&agent_version=0.2.1" in form["body"], "form %r" % form["body"])


@scenario("http_refusals")
def refusals(op):
    out = probe("get", op.account.url() + "/v1/keys", "--roots", SYSTEM_ROOTS)
    check(out.get("error_kind") == "connect", "a server from an unknown CA: %r" % out)
    for url in ("file:///etc/passwd", "ftp://127.0.0.1:%d/x" % op.account.port,
                "gopher://127.0.0.1:%d/" % op.account.port):
        out = probe("get", url)
        check(out.get("error_kind") == "refused", "%s: %r" % (url, out))
    op.account.script("GET", "/to-file", net.Response(302, b"", headers=[("Location", "file:///etc/passwd")]))
    out = probe("get", op.account.url() + "/to-file")
    check(out.get("error_kind") == "refused", "redirect to file://: %r" % out)
    check(op.account.requests("GET", "/v1/keys") == [], "the unknown-CA request reached no handler")

    tls11 = net.Listener(0, lambda s: net.serve_http(s, lambda r: net.Response(200, b"x")), tls=True,
                         tls_context=net.server_context(only_version=SSL.TLS1_1_VERSION), name="tls11")
    try:
        out = probe("get", "https://127.0.0.1:%d/" % tls11.port)
        check(out.get("error_kind") == "connect", "a TLS 1.1-only server: %r" % out)
    finally:
        tls11.close()


@scenario("http_timeouts_and_cancel")
def timeouts_and_cancel(op):
    # A server that accepts TCP and then says nothing: the TLS handshake
    # never ends, and the connect limit closes the connection.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    closed = threading.Event()

    def hold():
        conn, _ = silent.accept()
        conn.settimeout(30)
        start = time.monotonic()
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        if time.monotonic() - start < 29:
            closed.set()
        conn.close()

    threading.Thread(target=hold, daemon=True).start()
    out = probe("get", "https://127.0.0.1:%d/" % silent.getsockname()[1], "--connect-ms", 500)
    check(out.get("error_kind") == "connect", "silent server: %r" % out)
    check(closed.wait(10), "the silent server saw the connection close")
    silent.close()

    # The total limit, then a cancelled request: each closes its connection.
    for path, args, want in (("/hang-total", ("--total-ms", 500), "timeout"),
                             ("/hang-cancel", ("--cancel-ms", 500), None)):
        watch = CloseWatch()
        op.account.script("GET", path, watch)
        started = time.monotonic()
        out = probe("get", op.account.url() + path, *args)
        took = time.monotonic() - started
        if want is None:
            check(out == {"cancelled": True}, "%s: %r" % (path, out))
        else:
            check(out.get("error_kind") == want, "%s: %r" % (path, out))
        check(watch.seen.is_set(), "%s reached the server" % path)
        check(watch.closed.wait(10), "%s: the server saw the connection close" % path)
        check(took < 20, "%s ended long before the default limits (%.1f s)" % (path, took))


@scenario("http_tls12_and_redirect_rules")
def tls12_and_redirect_rules(op):
    """Servers offering TLS 1.2 are reached; a request made over https
    follows redirects to https only, and a redirect that would send a body
    again is refused with a text that says so."""
    versions = []

    def answer(req):
        versions.append(req.stream.tls.get_protocol_version_name())
        return net.Response(200, b"tls12 body")

    tls12 = net.Listener(0, lambda s: net.serve_http(s, answer), tls=True,
                         tls_context=net.server_context(tls12_only=True), name="tls12")
    plain_hits = []
    plain = net.Listener(0, lambda s: net.serve_http(s, lambda r: plain_hits.append(r.path) or
                                                      net.Response(200, b"plain")), name="plain")
    try:
        out = probe("get", "https://127.0.0.1:%d/" % tls12.port)
        check(out == {"status": 200, "body": "tls12 body"}, "a TLS 1.2-only server: %r" % out)
        check(versions == ["TLSv1.2"], "negotiated %r" % versions)

        acct = op.account
        plain_url = "http://127.0.0.1:%d/stolen" % plain.port
        acct.script("GET", "/to-plain", net.Response(302, b"", headers=[("Location", plain_url)]))
        out = probe("get", acct.url() + "/to-plain")
        check(out.get("error_kind") == "refused" and out.get("error", "").startswith("redirect refused: "),
              "https to http: %r" % out)
        acct.script("POST", "/moved-away", net.Response(301, b"", headers=[("Location", plain_url)]))
        out = probe("post", acct.url() + "/moved-away", "a=1")
        check(out.get("error_kind") == "refused", "https POST to http: %r" % out)
        check(plain_hits == [], "the plain server was reached: %r" % plain_hits)

        # https to https is followed; a plain request may go on to https.
        acct.script("GET", "/to-landing", net.Response(302, b"", headers=[("Location", acct.url() + "/landing")]))
        acct.script("GET", "/landing", net.Response(200, b"landed"))
        out = probe("get", acct.url() + "/to-landing")
        check(out == {"status": 200, "body": "landed"}, "https to https: %r" % out)

        for status in (307, 308):
            acct.script("POST", "/moved", net.Response(status, b"", headers=[("Location", acct.url() + "/landing")]))
            out = probe("post", acct.url() + "/moved", "a=1")
            check(out == {"error_kind": "refused",
                          "error": "redirect refused: the request body is not sent a second time"},
                  "POST answered %d: %r" % (status, out))
    finally:
        tls12.close()
        plain.close()
