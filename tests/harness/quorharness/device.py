"""A small device written for the harness's self-tests: it plays the agent's
side of the engine protocol (handshake with channel binding, offers, lease
proofs, results) so the fake operator is proven before the agent exists."""

import base64
import json
import math
import os
import threading
import time
import urllib.parse

from . import frames, net, outputs, ws
from .engine import AGENT_VERSION, CONNECT_PATH, EXPORTER_LABEL, PROTOCOL
import mint
import quor_sign as qs


class DeviceError(Exception):
    pass


class Device:
    def __init__(self, key=None, device_id=None, faults=()):
        # Named faults of the self-tests: see JOB_FAULTS and BENCHMARK_FAULTS.
        self.faults = set(faults)
        self.send_lock = threading.Lock()
        self.keepalive_stop = threading.Event()
        self.key = key or qs.SigningKey.generate()
        self.device_id = device_id
        self.out_seq = 1
        self.in_seq = 1
        self.sock = None
        self.stream = None
        self.keyset = None
        self.clock_offset = 0

    def now(self):
        return int(time.time() * 1000) + self.clock_offset

    # -- connection

    def connect(self, port, host="localhost", protocols=(PROTOCOL,), alpn=()):
        self.stream = net.tls_connect(host, port, server_name=host, alpn=alpn)
        status, headers = ws.client_handshake(self.stream, "%s:%d" % (host, port), CONNECT_PATH,
                                              protocols)
        if status != 101:
            raise DeviceError("upgrade answered %d" % status)
        if headers.get("sec-websocket-protocol") != PROTOCOL:
            raise DeviceError("server did not select subprotocol %s" % PROTOCOL)
        self.ws = ws.WebSocket(self.stream, is_server=False, max_message=4 << 20)
        self.out_seq = self.in_seq = 1

    def send(self, kind, **fields):
        with self.send_lock:
            data = frames.node_message(self.out_seq, kind, **fields)
            self.out_seq += 1
            self.ws.send_binary(data)

    def start_keepalive(self, heartbeat_interval_s):
        """Heartbeats every interval and pings every min(interval, 20) s, as
        the agent keeps a session alive; the fault "slow_heartbeat" doubles the
        heartbeat interval and "slow_ping" the ping period."""
        hb = heartbeat_interval_s * (2 if "slow_heartbeat" in self.faults else 1)
        period = min(heartbeat_interval_s, 20) * (2 if "slow_ping" in self.faults else 1)

        def loop():
            next_hb = next_ping = time.monotonic()
            while not self.keepalive_stop.is_set():
                now = time.monotonic()
                if now >= next_hb:
                    self.heartbeat()
                    next_hb = now + hb
                if now >= next_ping:
                    self.ws.send_ping(b"")
                    next_ping = now + period
                self.keepalive_stop.wait(min(next_hb, next_ping) - now)
        self.keepalive_stop.clear()
        threading.Thread(target=loop, daemon=True, name="device-keepalive").start()

    def recv(self, timeout=10):
        """The next ServerMessage body as (kind, body); checks the sequence."""
        deadline = time.monotonic() + timeout
        while True:
            m = self.ws.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                raise DeviceError("no frame in time")
            if m.kind in ("ping", "pong"):
                continue
            if m.kind in ("eof", "close"):
                raise DeviceError("connection closed")
            if m.kind == "text":
                raise DeviceError("text frame")
            if len(m.data) > 1 << 20:
                raise DeviceError("frame over 1 MiB")
            try:
                seq, kind, body = frames.parse_server(m.data)
            except Exception:
                raise DeviceError("undecodable frame")
            if seq < self.in_seq:
                raise DeviceError("seq repeat (replay)")
            if seq > self.in_seq:
                raise DeviceError("seq gap")
            self.in_seq += 1
            if kind is not None:
                return kind, body

    def expect(self, kind, timeout=10):
        got, body = self.recv(timeout)
        if got != kind:
            raise DeviceError("expected %s, got %s" % (kind, got))
        return body

    # -- session

    def handshake(self, keyset_bytes):
        self.keyset = mint.verify_keyset(keyset_bytes, mint.test_roots(), 0)
        ch = self.expect("challenge")
        if ch.protocol_version != PROTOCOL:
            raise DeviceError("update required")
        if len(ch.nonce) != 32:
            raise DeviceError("challenge nonce must be 32 bytes")
        self.clock_offset = ch.server_time_ms - int(time.time() * 1000)
        binding = self.stream.export_keying_material(EXPORTER_LABEL, 32, ch.nonce)
        hello = {"type": "quor/hello/v1", "device_id": self.device_id,
                 "device_key_id": self.key.device_key_id, "nonce": ch.nonce,
                 "tls_exporter": binding, "ts": self.now()}
        self.send("hello", protocol=PROTOCOL, device_id=self.device_id,
                  device_key_id=self.key.device_key_id, agent_version=AGENT_VERSION,
                  os="linux", arch="x86_64", signed_hello=qs.sign1(hello, self.key))
        return self.expect("welcome")

    def heartbeat(self, busy=False):
        self.send("heartbeat", load=1.0 if busy else 0.0, thermal_ok=True, on_ac=True,
                  accepting=True, power_pct=100, state=1)

    def proof(self, lease_id, method, url, body=None, nonce=None):
        claims = {"type": "quor/lease-proof/v1", "lease_id": lease_id, "method": method,
                  "path": urllib.parse.urlsplit(url).path or "/", "ts": self.now(),
                  "nonce": nonce or os.urandom(16)}
        if body is not None:
            claims["body_sha256"] = qs.sha256(body)
        cose = qs.sign1(claims, self.key)
        return base64.urlsafe_b64encode(cose).rstrip(b"=").decode()

    def run_job(self, model_id=None, receipt=True):
        """Accept the next offer, take the lease, fetch the input, make an
        embed-result, upload it and send the signed result. Returns the
        ResultReceipt body (None with receipt=False). Faults: "late_accept",
        "accept_unoffered", "reuse_nonce", "result_before_put_answer",
        "double_result"."""
        return self.take_offer(self.expect("offer"), receipt)

    def take_offer(self, offer, receipt=True):
        """The rest of run_job, for an Offer already read."""
        if "accept_unoffered" in self.faults:
            self.send("accept", job_id="00000000-0000-4000-8000-000000000000")
        if "late_accept" in self.faults:
            time.sleep(5.6)
        self.send("accept", job_id=offer.job_id)
        grant = self.expect("lease_grant")
        env = self.keyset.verify_lease_envelope(grant.lease_envelope, self.now()).claims
        if env["job_id"] != grant.job_id or env["lease_id"] != grant.lease_id:
            raise DeviceError("envelope does not match the grant")
        t_start = self.now()
        nonce = os.urandom(16) if "reuse_nonce" in self.faults else None
        status, _, data = net.http_request(
            "GET", grant.input_url,
            headers=[("Quor-Lease-Proof", self.proof(grant.lease_id, "GET", grant.input_url,
                                                     nonce=nonce)),
                     ("Cache-Control", "no-store")])
        if status != 200 or qs.sha256(data) != env["input_sha256"]:
            raise DeviceError("input GET %d" % status)
        if env["input_format"] == mint.INPUT_FLAC:
            content_type = outputs.TRANSCRIPT
            output = json.dumps({"model_id": env["model_id"], "text": "self-test",
                                 "segments": [{"start_s": 0.0, "end_s": 1.0,
                                               "text": "self-test"}]}).encode()
        else:
            content_type = outputs.EMBED_RESULT
            texts = json.loads(data)["inputs"]
            output = json.dumps({"model_id": env["model_id"], "dim": 2,
                                 "embeddings": [[math.cos(i), math.sin(i)]
                                                for i in range(len(texts))]}).encode()
        box = []

        def put():
            box.append(net.http_request(
                "PUT", grant.output_url, body=output,
                headers=[("Quor-Lease-Proof", self.proof(grant.lease_id, "PUT", grant.output_url,
                                                         output, nonce=nonce)),
                         ("Content-Type", content_type)])[0])
        uploader = threading.Thread(target=put)
        uploader.start()
        if "result_before_put_answer" in self.faults:
            time.sleep(0.3)         # the upload is on its way, its answer not yet in
        else:
            uploader.join()
            if not box or not 200 <= box[0] < 300:
                raise DeviceError("output PUT %s" % (box[0] if box else "failed"))
        result = {"type": "quor/result/v1", "job_id": grant.job_id, "lease_id": grant.lease_id,
                  "model_hash": env["model_hash"], "input_sha256": qs.sha256(data),
                  "output_sha256": qs.sha256(output), "t_start": t_start, "t_end": self.now()}
        for _ in range(2 if "double_result" in self.faults else 1):
            self.send("job_result", job_id=grant.job_id, lease_id=grant.lease_id,
                      signed_result=qs.sign1(result, self.key))
        uploader.join()
        return self.expect("result_receipt") if receipt else None

    def work(self, origin, stop, timeout=120):
        """Play a worker until `stop` is set: fetch and verify hinted models
        from the engine origin (then a heartbeat lists them), take every
        offer for a cached model and send results; declines the rest."""
        cached = {}
        deadline = time.monotonic() + timeout
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                kind, body = self.recv(timeout=0.3)
            except DeviceError as e:
                if "in time" in str(e):
                    continue
                return
            if kind == "model_hint":
                url = body.manifest_url or "/node/v1/manifests/%s/%s" % (body.model_id,
                                                                         body.version)
                status, _, manifest = net.http_request("GET", origin + url)
                signed, model_hash = self.keyset.verify_manifest(manifest, self.now())
                claims = signed.claims.to_dict()
                for f in claims["files"]:
                    status, _, data = net.http_request("GET", origin + "/node/v1/bundles/%s/%s/%s"
                                                       % (body.model_id, body.version, f["path"]))
                    if status != 200 or qs.sha256(data) != f["sha256"]:
                        raise DeviceError("bundle file %s" % f["path"])
                cached[body.model_id] = model_hash
                self.send("heartbeat", load=0.0, thermal_ok=True, on_ac=True, accepting=True,
                          power_pct=100, state=1,
                          cached_models=[{"model_id": k, "model_hash": v}
                                         for k, v in cached.items()])
            elif kind == "offer":
                if cached.get(body.model_id) != body.model_hash:
                    self.send("decline", job_id=body.job_id, reason=2)
                    continue
                self.take_offer(body, receipt=False)

    def run_benchmark(self, origin):
        """Take the next benchmark offer: verify the workload, fetch the
        bundle, accept, run two short segments and send the signed report."""
        offer = self.expect("benchmark_offer")
        w = self.keyset.verify_benchmark_workload(offer.workload, self.now()).claims
        url = origin + offer.bundle_url if offer.bundle_url.startswith("/") else offer.bundle_url
        status, _, bundle = net.http_request("GET", url)
        if status != 200 or qs.sha256(bundle) != w["bundle_sha256"]:
            raise DeviceError("benchmark bundle GET %d" % status)
        self.send("benchmark_decline", benchmark_id=offer.benchmark_id, accepted=True, reason=0)
        # The times are the claims of a full run; the self-test does not wait
        # for it. Faults: "short_report" (19 segments), "segment_gap".
        t0 = self.now()
        seg = -(-w["min_duration_s"] * 1000 // 20)
        count = 19 if "short_report" in self.faults else 20
        segments = [{"seq": i, "t_start": t0 + i * seg, "t_end": t0 + (i + 1) * seg,
                     "output_sha256": qs.sha256(bundle + bytes([i])), "units_device": 1000}
                    for i in range(count)]
        if "segment_gap" in self.faults:
            segments[5]["t_start"] += 1
        result = {"type": "quor/benchmark-result/v1", "benchmark_id": offer.benchmark_id,
                  "device_key_id": self.key.device_key_id, "nonce": w["nonce"],
                  "workload_sha256": qs.sha256(offer.workload), "t_start": t0,
                  "t_end": t0 + 20 * seg, "segments": segments,
                  "hw_claims": {"os": "linux", "arch": "x86_64", "cpu": "test cpu",
                                "ram_mb": 4096}}
        self.send("benchmark_report", benchmark_id=offer.benchmark_id,
                  signed_result=qs.sign1(result, self.key))
        return self.expect("benchmark_receipt")

    def close(self):
        self.keepalive_stop.set()
        self.ws.close()
