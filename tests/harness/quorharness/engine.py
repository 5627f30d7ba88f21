"""The fake engine: one TLS 1.3 listener that upgrades /node/v1/connect to a
WebSocket session ("quor.node.v1") and serves the engine's HTTPS origin
(model manifests, bundle files, benchmark bundles) on every other path."""

import hashlib
import os
import queue
import threading
import time
import uuid

from . import claims as cl
from . import frames, keys, net, ws
from .frames import FrameError
import quor_sign as qs

CONNECT_PATH = "/node/v1/connect"
EXPORTER_LABEL = b"EXPORTER-quor-node-hello"
EDGE_LABEL = b"quor/edge-binding/v1"
PROTOCOL = "quor.node.v1"
AGENT_VERSION = "0.2.1"
HELLO_SKEW_MS = 30_000


class Engine:
    def __init__(self, port, clock, devices, tls12_only=False):
        self.clock = clock            # server time in ms
        self.devices = devices        # device_id -> public key (shared with the account server)
        self.sessions = queue.Queue()
        self.all_sessions = []
        self.origin_files = {}        # path -> bytes
        self.origin_answers = {}      # path -> Response or callable(req) (knobs)
        self.origin_log = []
        self.upgrades = []            # upgrade requests, in order
        # Knobs of the opening handshake.
        self.subprotocol_answer = PROTOCOL    # None: leave the header out
        self.cf_ray = None
        self.upgrade_status = 101
        self.accept_key_override = None
        self.stall_upgrade = False    # read the upgrade request, never answer it
        self.tls12_only = tls12_only
        ctx = net.server_context(tls12_only)
        self.listener = net.Listener(port, self._serve, tls=True, tls_context=ctx, name="engine")
        self.port = self.listener.port

    # -- origin

    def origin(self):
        return "https://127.0.0.1:%d" % self.port

    def serve_file(self, path, data):
        self.origin_files[path] = bytes(data)

    def serve_model(self, model_id, version, manifest, files):
        """Publish a manifest and its bundle files under the origin's paths."""
        self.serve_file("/node/v1/manifests/%s/%s" % (model_id, version), manifest)
        for path, data in files.items():
            self.serve_file("/node/v1/bundles/%s/%s/%s" % (model_id, version, path), data)

    def file_knob(self, path, knob, seconds=5.0):
        """Misbehaviour of one origin path (see net.knob_response), or None
        to clear it."""
        if knob is None:
            self.origin_answers.pop(path, None)
        else:
            self.origin_answers[path] = net.knob_response(self.origin_files.get(path, b""),
                                                          knob, seconds)

    def requests_for(self, path):
        return [e for e in self.origin_log if e["path"] == path]

    def _origin(self, req):
        self.origin_log.append(req.log_entry())
        answer = self.origin_answers.get(req.path)
        if callable(answer):
            answer = answer(req)
        if answer is not None:
            return answer
        if req.method not in ("GET", "HEAD"):
            return net.Response(405)
        data = self.origin_files.get(req.path)
        if data is None:
            return net.Response(404, b"not found")
        return net.Response(200, data, content_type="application/octet-stream")

    # -- sessions

    def online(self, device_id):
        """Whether the device holds a session now: its Hello was verified, the
        Welcome sent, and the connection has not ended."""
        return any(s.device_id == device_id and s.session_id is not None and not s.ended.is_set()
                   for s in list(self.all_sessions))

    def _serve(self, stream):
        net.serve_http(stream, self._origin, upgrade=self._upgrade)

    def _upgrade(self, req):
        if req.path != CONNECT_PATH:
            return False
        self.upgrades.append(req.log_entry())
        if self.stall_upgrade:
            self.listener.stop.wait()
            return True
        key = req.header("Sec-WebSocket-Key", "")
        offered = [p.strip() for v in req.header_all("Sec-WebSocket-Protocol")
                   for p in v.split(",")]
        problems = []
        if (req.header("Upgrade") or "").lower() != "websocket":
            problems.append("no Upgrade: websocket")
        if "upgrade" not in (req.header("Connection") or "").lower():
            problems.append("no Connection: upgrade")
        if req.header("Sec-WebSocket-Version") != "13":
            problems.append("Sec-WebSocket-Version is not 13")
        if PROTOCOL not in offered:
            problems.append("sub-protocol %s not offered" % PROTOCOL)
        try:
            if len(cl.b64_std_decode(key)) != 16:
                problems.append("bad Sec-WebSocket-Key")
        except cl.ClaimsError:
            problems.append("bad Sec-WebSocket-Key")
        if problems and self.upgrade_status == 101:
            net.write_response(req.stream, net.Response(400, "; ".join(problems).encode(),
                                                        close=True))
            return True
        headers = [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                   ("Sec-WebSocket-Accept", self.accept_key_override or ws.accept_key(key))]
        if self.subprotocol_answer is not None:
            headers.append(("Sec-WebSocket-Protocol", self.subprotocol_answer))
        if self.cf_ray is not None:
            headers.append(("CF-Ray", self.cf_ray))
        net.write_response(req.stream, net.Response(self.upgrade_status, headers=headers,
                                                    close=self.upgrade_status != 101))
        if self.upgrade_status != 101:
            return True
        sess = EngineSession(self, req.stream, req)
        self.all_sessions.append(sess)
        self.sessions.put(sess)
        sess.ws.closed.wait()      # keep the connection's thread until the session ends
        return True

    def use_certificate(self, kind):
        """Serve a certificate the agent must refuse: "other_ca" (right names,
        untrusted issuer) or "wrong_name" (test CA, another name); None goes
        back to the test server certificate. Affects new connections."""
        import tempfile
        if kind is None:
            self.listener.tls_context = net.server_context(self.tls12_only)
            return
        # The context reads the files at once; nothing is left in the temporary folder.
        with tempfile.TemporaryDirectory(prefix="quor-cert-") as d:
            cert, key = keys.odd_certificate(kind, d)
            self.listener.tls_context = net.server_context(self.tls12_only, cert, key)

    def stall(self, where):
        """Accept TCP and then stall: where="tls" (before the TLS handshake),
        "upgrade" (after the upgrade request, before any answer), or None."""
        self.listener.stall_before_tls = where == "tls"
        self.stall_upgrade = where == "upgrade"

    def accept(self, timeout=30):
        """The next WebSocket session a device opened."""
        try:
            return self.sessions.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no engine connection within %s s" % timeout)

    def close(self):
        self.listener.close()


class Received:
    def __init__(self, seq, kind, body, raw):
        self.seq, self.kind, self.body, self.raw = seq, kind, body, raw
        self.time = time.monotonic()

    def __repr__(self):
        return "Received(%d, %s)" % (self.seq, self.kind)


DECLINE_REASONS = {1, 2, 3, 4, 5, 6}
ABANDON_REASONS = {1, 3, 4, 5}
BENCHMARK_DECLINE_REASONS = {1, 2, 3, 4, 5, 6}


def body_problems(kind, body):
    """What an agent frame's body gets wrong beyond the wire format."""
    out = []
    if kind in ("hello", "heartbeat"):
        for m in body.cached_models:
            if len(m.model_hash) != 32 or not m.model_id:
                out.append("cached model %r with a %d-byte hash" % (m.model_id, len(m.model_hash)))
    if kind == "heartbeat":
        if not body.HasField("power_pct") or not 10 <= body.power_pct <= 100:
            out.append("power_pct missing or outside 10..100")
        if not body.HasField("state") or not 1 <= body.state <= 6:
            out.append("state missing or outside 1..6")
        if body.HasField("temp_c") and not -50 <= body.temp_c <= 150:
            out.append("temp_c %d outside -50..150" % body.temp_c)
        if body.HasField("gpu_util_pct") and body.gpu_util_pct > 100:
            out.append("gpu_util_pct over 100")
        if body.load not in (0.0, 1.0):
            out.append("load %r" % body.load)
        if body.accepting != (body.state == 1):
            out.append("accepting %s with state %d" % (body.accepting, body.state))
        if body.thermal_ok == (body.state == 3):
            out.append("thermal_ok %s with state %d" % (body.thermal_ok, body.state))
    elif kind == "decline" and body.reason not in DECLINE_REASONS:
        out.append("reason %d" % body.reason)
    elif kind == "abandon" and body.reason not in ABANDON_REASONS:
        out.append("reason %d" % body.reason)
    elif kind == "benchmark_decline":
        if body.accepted and body.reason != 0:
            out.append("acceptance with reason %d" % body.reason)
        if not body.accepted and body.reason not in BENCHMARK_DECLINE_REASONS:
            out.append("reason %d" % body.reason)
    if kind in ("accept", "decline", "job_result", "abandon") and not body.job_id:
        out.append("empty job_id")
    return out


# How long after an offer the agent may still answer it (plus transit slack).
ANSWER_WINDOW_S = 5.0
ANSWER_SLACK_S = 0.25


class JobBook:
    """The engine's own book of the jobs of one session: it flags an answer to
    an offer that was never made, a second or late answer, a final message
    (JobResult or Abandon) for a lease that was never granted or was revoked,
    a second final message for a lease, and a JobResult that arrives before
    the storage answered the output upload with success."""

    def __init__(self, session):
        self.session = session
        self.jobs = {}      # job_id -> dict(job, offered_at, state, lease)
        self.lock = threading.Lock()

    def offered(self, job):
        with self.lock:
            self.jobs[job.job_id] = {"job": job, "offered_at": time.monotonic(),
                                     "state": "offered", "lease": None, "final": None,
                                     "revoked": False}

    def granted(self, job):
        with self.lock:
            e = self.jobs.setdefault(job.job_id, {"job": job, "offered_at": None,
                                                  "state": "granted", "final": None,
                                                  "revoked": False})
            e["lease"] = job.lease_id
            e["state"] = "granted"

    def revoked(self, job, lease_id):
        with self.lock:
            e = self.jobs.get(job.job_id)
            if e is not None and (lease_id == "" or lease_id == e.get("lease")):
                e["revoked"] = True

    def on_agent(self, r):
        v = self.session.violation
        body = r.body
        with self.lock:
            if r.kind in ("accept", "decline"):
                e = self.jobs.get(body.job_id)
                if e is None or e["offered_at"] is None:
                    v("%s for job %s that was never offered" % (r.kind, body.job_id))
                    return
                if e["state"] != "offered":
                    v("second answer (%s) to the offer of job %s" % (r.kind, body.job_id))
                    return
                late = r.time - e["offered_at"]
                if late > ANSWER_WINDOW_S + ANSWER_SLACK_S:
                    v("%s for job %s sent %.1f s after the offer" % (r.kind, body.job_id, late))
                e["state"] = "accepted" if r.kind == "accept" else "declined"
            elif r.kind in ("job_result", "abandon"):
                e = self.jobs.get(body.job_id)
                if r.kind == "abandon" and body.lease_id == "":
                    return       # given up before a lease: nothing to book
                if e is None or e.get("lease") is None or e["lease"] != body.lease_id:
                    v("%s for lease %s of job %s that was never granted"
                      % (r.kind, body.lease_id, body.job_id))
                    return
                if e["revoked"]:
                    v("%s for revoked lease %s" % (r.kind, body.lease_id))
                if e["final"] is not None:
                    v("second final message (%s after %s) for lease %s"
                      % (r.kind, e["final"], body.lease_id))
                e["final"] = r.kind
                if r.kind == "job_result":
                    stored = getattr(e["job"], "stored", None)
                    acked = getattr(stored, "output_acked_at", None)
                    if acked is None or acked > r.time:
                        v("job_result for lease %s before the upload's success answer"
                          % body.lease_id)


class EngineSession:
    """One device connection, seen from the engine. Scenario code sends
    ServerMessages and expects NodeMessages; every agent frame is checked
    strictly (binary only, canonical encoding, sequence 1, 2, 3, ...)."""

    def __init__(self, engine, stream, upgrade_request):
        self.engine = engine
        self.stream = stream
        self.upgrade_request = upgrade_request
        self.tls_info = stream.tls_info     # version, cipher, sni, alpn_offered, client cert
        self.ws = ws.WebSocket(stream, is_server=True)
        self.out_seq = 1
        self.in_seq = 1
        self.received = []
        self.heartbeats = []
        self.pings = 0
        self.violations = []
        self.device_id = None
        self.device_public = None
        self.nonce = None
        self.session_id = None
        self.welcome_time = None
        self.ping_times = []          # monotonic times of the agent's pings
        self.lock = threading.Lock()
        self.jobs = JobBook(self)
        # Every agent frame is read and checked here as it arrives, whether a
        # scenario reads it or not; recv() hands the checked frames on.
        self.frames = queue.Queue()
        self.ended = threading.Event()
        self.reader = threading.Thread(target=self._read_loop, daemon=True,
                                       name="engine-session-reader")
        self.reader.start()

    # -- sending

    def send(self, message, /, seq=None, **fields):
        """Send one ServerMessage of the kind `message` (a field of its own
        may be called "kind"); the session's own next sequence number unless
        `seq` is given (which also moves the counter past it). A message
        that cannot be built takes no number."""
        with self.lock:
            if seq is None:
                seq = self.out_seq
            data = frames.server_message(seq, message, **fields)
            self.out_seq = seq + 1
            self.ws.send_binary(data)
        return seq

    def send_raw(self, data, advance=True):
        """Send arbitrary bytes as one binary message."""
        with self.lock:
            if advance:
                self.out_seq += 1
            self.ws.send_binary(data)

    def skip_seq(self, n=1):
        self.out_seq += n

    def send_text(self, text="hello"):
        self.ws.send_text(text)

    def go_silent(self):
        """Stop answering pings and sending anything."""
        self.ws.answer_pings = False

    def close(self, code=1000):
        self.ws.close(code)

    def drop(self):
        self.ws.abort()

    def exporter(self, nonce):
        return self.stream.export_keying_material(EXPORTER_LABEL, 32, bytes(nonce))

    # -- receiving

    def _read_loop(self):
        try:
            while True:
                m = self.ws.recv(None)
                if m.kind == "ping":
                    self.pings += 1
                    self.ping_times.append(m.time)
                    continue
                if m.kind == "pong":
                    continue
                if m.kind in ("eof", "close"):
                    break
                if m.kind == "text":
                    self.violation("text frame from the agent")
                    continue
                try:
                    seq, kind, body = frames.parse_node(m.data)
                except FrameError as e:
                    self.violation(str(e))
                    self.frames.put(e)
                    continue
                if seq != self.in_seq:
                    text = "agent seq %d, expected %d" % (seq, self.in_seq)
                    self.violation(text)
                    self.frames.put(FrameError(text))
                    continue
                self.in_seq += 1
                for problem in body_problems(kind, body):
                    self.violation("%s: %s" % (kind, problem))
                r = Received(seq, kind, body, m.data)
                r.time = m.time
                self.received.append(r)
                if kind == "heartbeat":
                    self.heartbeats.append(r)
                self.jobs.on_agent(r)
                self.frames.put(r)
        finally:
            for v in self.ws.violations:
                self.violation("WebSocket: " + v)
            self.ended.set()
            self.frames.put(None)

    def recv(self, timeout=10):
        """The next agent frame (pings and pongs are counted and skipped);
        None at the end of the connection; AssertionError after the timeout;
        FrameError for a frame that broke the wire rules."""
        try:
            item = self.frames.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no agent frame within %s s" % timeout)
        if item is None:
            self.frames.put(None)     # the end stays the end for later calls
            return None
        if isinstance(item, Exception):
            raise item
        return item

    def expect(self, kind, timeout=10, skip=("heartbeat",)):
        """Wait for the next frame of `kind`, skipping the kinds in `skip`;
        any other frame is a failure."""
        deadline = time.monotonic() + timeout
        while True:
            r = self.recv(max(0.0, deadline - time.monotonic()))
            if r is None:
                raise AssertionError("connection ended while waiting for %s" % kind)
            if r.kind == kind:
                return r.body
            if r.kind not in skip:
                raise AssertionError("expected %s, got %s: %s" % (kind, r.kind, r.body))

    def expect_end(self, timeout=10):
        """Wait until the agent closes the connection; frames in between are kept."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                r = self.recv(max(0.0, deadline - time.monotonic()))
            except FrameError:
                continue
            if r is None:
                return

    def violation(self, text):
        self.violations.append(text)

    # -- handshake

    def challenge(self, nonce=None, protocol_version=PROTOCOL, server_time_ms=None, seq=None):
        self.nonce = os.urandom(32) if nonce is None else nonce
        self.send("challenge", seq=seq, nonce=self.nonce,
                  server_time_ms=self.engine.clock() if server_time_ms is None else server_time_ms,
                  protocol_version=protocol_version)
        return self.nonce

    def verify_hello(self, hello):
        """Check a Hello against the challenge, the registered device and the
        connection; returns the hello claims."""
        def need(cond, text):
            if not cond:
                self.violation(text)
                raise AssertionError(text)
        need(hello.protocol == PROTOCOL, "hello protocol %r" % hello.protocol)
        need(hello.agent_version == AGENT_VERSION, "agent_version %r" % hello.agent_version)
        need(hello.os == "linux" and hello.arch == "x86_64",
             "os/arch %r/%r" % (hello.os, hello.arch))
        public = self.engine.devices.get(hello.device_id)
        need(public is not None, "unknown device %r" % hello.device_id)
        need(hello.device_key_id == qs.device_key_id(public),
             "device_key_id %r is not the registered key's" % hello.device_key_id)
        for m in hello.cached_models:
            need(len(m.model_hash) == 32, "cached model hash not 32 bytes")
        try:
            c = cl.verify(hello.signed_hello, "quor/hello/v1", public)
        except cl.ClaimsError as e:
            need(False, "signed hello: %s" % e)
        need(c["device_id"] == hello.device_id, "hello claims device_id differs")
        need(c["device_key_id"] == hello.device_key_id, "hello claims device_key_id differs")
        need(c["nonce"] == self.nonce, "hello claims nonce is not the challenge's")
        need(c["tls_exporter"] == self.expected_binding(), "channel binding does not match")
        need(abs(c["ts"] - self.engine.clock()) <= HELLO_SKEW_MS, "hello ts off by %d ms"
             % (c["ts"] - self.engine.clock()))
        self.device_id = hello.device_id
        self.device_public = public
        return c

    def expected_binding(self):
        if self.engine.cf_ray is not None:
            host = (self.upgrade_request.header("Host") or "").rsplit(":", 1)[0].lower()
            if host not in ("localhost", "::1", "[::1]") and not host.startswith("127."):
                return hashlib.sha256(EDGE_LABEL + b"\x00" + host.encode() + b"\x00"
                                      + self.engine.cf_ray.encode()).digest()
        return self.exporter(self.nonce)

    def welcome(self, heartbeat_interval_s=30, session_expires_ms=None, session_id=None):
        self.session_id = session_id or str(uuid.uuid4())
        self.welcome_time = time.monotonic()
        self.send("welcome", session_id=self.session_id,
                  session_expires_ms=(self.engine.clock() + 3_600_000
                                      if session_expires_ms is None else session_expires_ms),
                  heartbeat_interval_s=heartbeat_interval_s, server_time_ms=self.engine.clock())

    def handshake(self, heartbeat_interval_s=30, session_expires_ms=None, timeout=10):
        """Challenge, verified Hello, Welcome. Returns the Hello body."""
        self.challenge()
        hello = self.expect("hello", timeout=timeout, skip=())
        self.verify_hello(hello)
        self.welcome(heartbeat_interval_s, session_expires_ms)
        return hello

    # -- work

    def offer(self, job, deadline_ms=None):
        self.jobs.offered(job)
        self.send("offer", job_id=job.job_id, model_id=job.model_id, model_hash=job.model_hash,
                  est_units=job.est_units,
                  deadline_ms=self.engine.clock() + 60_000 if deadline_ms is None else deadline_ms)

    def grant(self, job, lease_deadline_ms=None):
        self.jobs.granted(job)
        self.send("lease_grant", job_id=job.job_id, lease_id=job.lease_id,
                  lease_envelope=job.envelope, input_url=job.input_url,
                  output_url=job.output_url,
                  lease_deadline_ms=job.deadline if lease_deadline_ms is None
                  else lease_deadline_ms)

    def revoke(self, job, lease_id=None, reason=1):
        self.jobs.revoked(job, job.lease_id if lease_id is None else lease_id)
        self.send("lease_revoked", job_id=job.job_id,
                  lease_id=job.lease_id if lease_id is None else lease_id, reason=reason)

    def receipt(self, job, status=1):
        self.send("result_receipt", job_id=job.job_id, lease_id=job.lease_id, status=status)

    def notice(self, kind):
        self.send("account_notice", kind=kind)

    def server_error(self, code, message=""):
        self.send("server_error", code=code, message=message)

    def goodbye(self, reason=1, reconnect_after_s=0):
        self.send("goodbye", reason=reason, reconnect_after_s=reconnect_after_s)

    def hint(self, model, manifest_url=""):
        self.send("model_hint", model_id=model.model_id, version=model.version,
                  manifest_url=manifest_url)

    def wait_cached(self, model_hash, timeout=60):
        """Wait for a heartbeat whose cached models list this hash; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            hb = self.expect("heartbeat", timeout=max(0.0, deadline - time.monotonic()), skip=())
            if any(m.model_hash == model_hash for m in hb.cached_models):
                return hb

    def benchmark_offer(self, benchmark_id, workload, bundle_url, est_duration_s=1500):
        self.send("benchmark_offer", benchmark_id=benchmark_id, workload=workload,
                  bundle_url=bundle_url, est_duration_s=est_duration_s)

    def check_heartbeat_cadence(self, interval_s, slack_s=1.0):
        """Heartbeats since the Welcome came at least every `interval_s`
        seconds (extra ones in between are fine), up to now. Returns the gaps;
        a longer gap is a violation."""
        return self._cadence("heartbeat", [h.time for h in self.heartbeats
                                           if h.time >= (self.welcome_time or 0)],
                             interval_s, slack_s)

    def check_ping_cadence(self, heartbeat_interval_s, slack_s=1.0):
        """The agent's WebSocket pings came every min(heartbeat, 20) seconds."""
        period = min(heartbeat_interval_s, 20)
        return self._cadence("ping", [t for t in self.ping_times
                                      if t >= (self.welcome_time or 0)], period, slack_s)

    def _cadence(self, what, times, period, slack_s):
        if self.welcome_time is None:
            raise AssertionError("no Welcome sent yet")
        end = time.monotonic() if not self.ended.is_set() else (times[-1] if times else
                                                               self.welcome_time)
        points = [self.welcome_time] + times + [end]
        gaps = [b - a for a, b in zip(points, points[1:])]
        worst = max(gaps) if gaps else 0.0
        if worst > period + slack_s:
            self.violation("%s gap of %.1f s (every %s s expected)" % (what, worst, period))
        return gaps

    def verify_benchmark_report(self, claims, workload, report_body, segments=20,
                                bundle_path=None):
        """Check a BenchmarkReport against the workload it answers: signature,
        ids, nonce, workload hash, `segments` contiguous segments of equal
        length ceil(d * 1000 / 20) numbered from 0, the end time, the hardware
        claims; with `bundle_path`, that the bundle was fetched without a lease
        proof or bearer. Returns the benchmark result claims."""
        if report_body.benchmark_id != claims["benchmark_id"]:
            raise AssertionError("report for benchmark %r" % report_body.benchmark_id)
        c = cl.verify(report_body.signed_result, "quor/benchmark-result/v1", self.device_public)
        seg_ms = max(1, -(-claims["min_duration_s"] * 1000 // 20))
        segs = c["segments"]
        t0 = c["t_start"]
        hw = c["hw_claims"]
        checks = [(c["benchmark_id"] == claims["benchmark_id"], "benchmark_id"),
                  (c["device_key_id"] == qs.device_key_id(self.device_public), "device_key_id"),
                  (c["nonce"] == claims["nonce"], "nonce is not the workload's"),
                  (c["workload_sha256"] == qs.sha256(workload), "workload_sha256"),
                  (len(segs) == segments, "%d segments, expected %d" % (len(segs), segments)),
                  (all(sg["seq"] == i for i, sg in enumerate(segs)), "segment seq not 0, 1, ..."),
                  (all(sg["t_start"] == t0 + i * seg_ms and sg["t_end"] == t0 + (i + 1) * seg_ms
                       for i, sg in enumerate(segs)),
                   "segments not contiguous %d ms segments from t_start" % seg_ms),
                  (c["t_end"] >= t0 + segments * seg_ms, "t_end before the last segment's end"),
                  (hw["os"] == "linux" and hw["arch"] == "x86_64" and hw["cpu"]
                   and hw["ram_mb"] > 0, "hw_claims %r" % (hw,))]
        if bundle_path is not None:
            gets = self.engine.requests_for(bundle_path)
            checks.append((gets and all(
                not any(k.lower() in ("quor-lease-proof", "authorization") for k, _ in g["headers"])
                for g in gets), "bundle GET missing or carrying a proof"))
        for ok, text in checks:
            if not ok:
                self.violation("benchmark result: " + text)
                raise AssertionError("benchmark result: " + text)
        return c

    def verify_result(self, job, result_body):
        """Check a JobResult against the job: ids, hashes of what storage
        served and received, times. Returns the result claims."""
        if result_body.job_id != job.job_id or result_body.lease_id != job.lease_id:
            raise AssertionError("JobResult for %s/%s" % (result_body.job_id,
                                                          result_body.lease_id))
        c = cl.verify(result_body.signed_result, "quor/result/v1", self.device_public)
        stored = job.stored
        checks = [(c["job_id"] == job.job_id, "result job_id"),
                  (c["lease_id"] == job.lease_id, "result lease_id"),
                  (c["model_hash"] == job.model_hash, "result model_hash"),
                  (c["input_sha256"] == qs.sha256(stored.input), "result input_sha256"),
                  (stored.output is not None and c["output_sha256"] == qs.sha256(stored.output),
                   "result output_sha256 is not the uploaded output's"),
                  (c["t_start"] <= c["t_end"], "result t_start after t_end")]
        for ok, text in checks:
            if not ok:
                self.violation(text)
                raise AssertionError(text)
        return c
