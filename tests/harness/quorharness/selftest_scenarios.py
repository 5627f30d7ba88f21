"""Scenarios that prove the fake operator itself, with the harness's own small
device client on the other side."""

import base64
import json
import os
import threading
import time
import urllib.parse
import uuid

from . import claims as cl
from . import frames, net
from .device import Device, DeviceError
from .scenario import scenario
import mint
import quor_sign as qs


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def connected(op, heartbeat_interval_s=30, faults=()):
    """A registered Python device connected and through the handshake."""
    dev = Device(faults=faults)
    dev.device_id = op.register_device(dev.key.public)
    dev.connect(op.engine.port)
    sess = op.engine.accept()
    box = []
    t = threading.Thread(target=lambda: box.append(dev.handshake(op.keyset_bytes)))
    t.start()
    sess.handshake(heartbeat_interval_s)
    t.join(10)
    check(box, "device handshake failed")
    dev.welcome = box[0]
    return dev, sess


def embed_model(op):
    return op.publish_model("test-embed-mini", {"model.safetensors": b"weights",
                                                "config.json": b"{}", "vocab.txt": b"[PAD]\n"})


@scenario("selftest_exporter_agrees", netns=False)
def exporter_agrees(op):
    dev = Device()
    dev.device_id = op.register_device(dev.key.public)
    dev.connect(op.engine.port)
    sess = op.engine.accept()
    for _ in range(3):
        nonce = os.urandom(32)
        mine = sess.exporter(nonce)
        theirs = dev.stream.export_keying_material(b"EXPORTER-quor-node-hello", 32, nonce)
        check(mine == theirs and len(mine) == 32, "exporters differ")
    check(sess.exporter(b"\x00" * 32) != sess.exporter(b"\x01" * 32),
          "exporter does not depend on the nonce")
    check(dev.stream.tls.get_protocol_version_name() == "TLSv1.3", "not TLS 1.3")
    check(sess.tls_info["version"] == "TLSv1.3" and sess.tls_info["sni"] == "localhost"
          and sess.tls_info["alpn_offered"] == [] and not sess.tls_info["client_certificate"],
          "TLS facts of the connection: %r" % sess.tls_info)
    dev.close()
    other = Device()
    other.connect(op.engine.port, alpn=("http/1.1",))
    check(op.engine.accept().tls_info["alpn_offered"] == ["http/1.1"], "ALPN offer not recorded")
    other.close()


@scenario("selftest_device_round")
def device_round(op):
    """Handshake with channel binding, one offer/accept/lease/result round with
    lease-proof transfers, all on the fixed ports inside a network namespace."""
    import socket
    check(op.engine.listener.port == 47902 or os.environ.get("QUOR_HARNESS_ENGINE_PORT"),
          "fixed engine port")
    check([name for _, name in socket.if_nameindex()] == ["lo"], "network beyond loopback")
    one_round(op)


@scenario("selftest_device_round_https_storage", netns=False, storage_tls=True)
def device_round_https(op):
    check(op.storage.base_url().startswith("https://127.0.0.1:"), "storage over TLS")
    one_round(op)


def one_round(op):
    model = embed_model(op)
    dev, sess = connected(op, heartbeat_interval_s=2)
    check(dev.welcome.heartbeat_interval_s == 2, "welcome interval")
    dev.heartbeat()
    check(sess.expect("heartbeat", skip=()).state == 1, "heartbeat state")
    batch = json.dumps({"inputs": ["a", "b", "c"]}).encode()
    job = op.new_job(dev.device_id, model, batch)
    sess.offer(job)
    box = []
    t = threading.Thread(target=lambda: box.append(dev.run_job()))
    t.start()
    check(sess.expect("accept").job_id == job.job_id, "accept job id")
    sess.grant(job)
    result = sess.expect("job_result", timeout=20)
    claims = sess.verify_result(job, result)
    check(op.storage.check_output(job.stored, model.model_id, expected_items=3) is None,
          "output document does not conform")
    check([p["method"] for p in job.stored.proofs] == ["GET", "PUT"], "proofs")
    check(claims["input_sha256"] == qs.sha256(batch), "input hash")
    sess.receipt(job)
    t.join(10)
    check(box and box[0].status == 1, "receipt")
    check(not sess.violations, "engine violations: %s" % sess.violations)
    dev.close()


@scenario("selftest_hello_refusals", netns=False, violations_ok=True)
def hello_refusals(op):
    """The engine refuses a hello with a wrong binding, an unknown device or a
    foreign key."""
    cases = []
    for broken in ("binding", "unknown_device", "foreign_key", "stale_ts"):
        dev = Device()
        dev.device_id = op.register_device(dev.key.public)
        dev.connect(op.engine.port)
        sess = op.engine.accept()
        nonce = sess.challenge()
        dev.expect("challenge")
        binding = dev.stream.export_keying_material(b"EXPORTER-quor-node-hello", 32, nonce)
        key, device_id, ts = dev.key, dev.device_id, dev.now()
        if broken == "binding":
            binding = bytes(32)
        elif broken == "unknown_device":
            device_id = "00000000-0000-4000-8000-000000000000"
        elif broken == "foreign_key":
            key = qs.SigningKey.generate()
        elif broken == "stale_ts":
            ts -= 120_000
        hello = {"type": "quor/hello/v1", "device_id": device_id,
                 "device_key_id": key.device_key_id, "nonce": nonce, "tls_exporter": binding,
                 "ts": ts}
        dev.send("hello", protocol="quor.node.v1", device_id=device_id,
                 device_key_id=key.device_key_id, agent_version="0.2.1", os="linux",
                 arch="x86_64", signed_hello=qs.sign1(hello, key))
        try:
            sess.verify_hello(sess.expect("hello", skip=()))
            cases.append(broken)
        except AssertionError:
            pass
        dev.close()
    check(not cases, "hello accepted despite: %s" % cases)


@scenario("selftest_engine_misbehaviour", netns=False)
def engine_misbehaviour(op):
    """Each misbehaviour knob of the engine reaches the device as the fault it is."""
    def run(knob):
        dev, sess = connected(op)
        knob(sess)
        try:
            dev.recv(timeout=3)
            return "nothing"
        except DeviceError as e:
            return str(e)
        finally:
            dev.close()

    table = [
        (lambda s: s.send_text("hi"), "text frame"),
        (lambda s: (s.skip_seq(), s.send("offer", job_id="j")), "seq gap"),
        (lambda s: s.send("offer", seq=1, job_id="j"), "seq repeat (replay)"),
        (lambda s: s.send_raw(frames.raw_field(1, 0, frames.varint(3))
                              + bytes.fromhex("620a0a01")), "undecodable frame"),
        (lambda s: s.send_raw(frames.server_message(2, None) + b"\x00" * (1 << 20)),
         "frame over 1 MiB"),
        (lambda s: s.drop(), "connection closed"),
    ]
    # The handshake in connected() already used seq 1 and 2 of the engine.
    for knob, want in table:
        got = run(knob)
        check(got == want, "knob gave %r, expected %r" % (got, want))
    # An account notice (its field is called "kind" too) arrives whole, and a
    # message that cannot be built takes no sequence number from the next.
    dev, sess = connected(op)
    sess.notice(5)
    check(dev.expect("account_notice", timeout=3).kind == 5, "the notice lost its kind")
    try:
        sess.send("offer", no_such_field=1)
        check(False, "a message with an unknown field was sent")
    except AttributeError:
        pass
    sess.send("offer", job_id="after")
    check(dev.expect("offer", timeout=3).job_id == "after", "the next message came out of sequence")
    dev.close()
    # Silence: the engine stops answering pings.
    dev, sess = connected(op)
    sess.go_silent()
    dev.ws.send_ping(b"x")
    check(dev.ws.recv(1.0) is None, "silent engine answered a ping")
    dev.close()


@scenario("selftest_engine_checks_agent_frames", netns=False, violations_ok=True)
def engine_checks_agent_frames(op):
    dev, sess = connected(op)
    bad = [
        ("non-canonical", frames.raw_field(11, 2, frames.raw_field(1, 2, b"j"))
         + frames.raw_field(1, 0, frames.varint(2))),
        ("seq gap", frames.node_message(5, "accept", job_id="j")),
        ("text", None),
    ]
    for name, data in bad:
        if data is None:
            dev.ws.send_text("x")
            dev.ws.send_binary(frames.node_message(2, "accept", job_id="k"))
            check(sess.expect("accept").job_id == "k", "frame after a text frame")
            continue
        dev.ws.send_binary(data)
        try:
            sess.recv(timeout=5)
            raise AssertionError("%s frame accepted" % name)
        except frames.FrameError:
            pass
    # Well-formed frames whose content breaks the session's rules.
    dev.ws.send_binary(frames.node_message(3, "heartbeat", load=0.5, accepting=True, state=1))
    dev.ws.send_binary(frames.node_message(4, "decline", job_id="j", reason=9))
    dev.ws.send_binary(frames.node_message(5, "benchmark_decline", benchmark_id="b",
                                           accepted=True, reason=2))
    sess.expect("heartbeat", skip=())
    sess.expect("decline")
    sess.expect("benchmark_decline")
    for text in ("power_pct missing", "load 0.5", "thermal_ok False with state 1",
                 "decline: reason 9", "acceptance with reason 2"):
        check(any(text in v for v in sess.violations), "not recorded: %s" % text)
    check(any("text frame" in v for v in sess.violations), "text frame not recorded")
    check(any("not in canonical encoding" in v for v in sess.violations), "non-canonical")
    check(any("seq 5" in v for v in sess.violations), "seq gap not recorded")
    dev.close()


@scenario("selftest_subprotocol_knobs", netns=False)
def subprotocol_knobs(op):
    for answer in (None, "QUOR.NODE.V1", "evil.v9"):
        op.engine.subprotocol_answer = answer
        dev = Device()
        try:
            dev.connect(op.engine.port)
            raise AssertionError("device accepted sub-protocol %r" % answer)
        except DeviceError as e:
            check("did not select subprotocol" in str(e), str(e))
    op.engine.subprotocol_answer = "quor.node.v1"
    op.engine.upgrade_status = 403
    try:
        Device().connect(op.engine.port)
        raise AssertionError("403 upgrade accepted")
    except DeviceError as e:
        check("403" in str(e), str(e))


@scenario("selftest_storage_refuses_bad_proofs", netns=False, violations_ok=True)
def storage_refusals(op):
    model = embed_model(op)
    dev = Device()
    dev.device_id = op.register_device(dev.key.public)
    job = op.new_job(dev.device_id, model, b'{"inputs":["a"]}')
    url_in, url_out = job.input_url, job.output_url
    other = Device()
    body = b'{"model_id":"test-embed-mini","dim":1,"embeddings":[[1.0]]}'

    def proof(method=None, url=None, body_=None, key=None, lease=None, ts=None, nonce=None):
        d = other if key == "other" else dev
        claims = {"type": "quor/lease-proof/v1", "lease_id": lease or job.lease_id,
                  "method": method, "path": urllib.parse.urlsplit(url).path,
                  "ts": ts or dev.now(), "nonce": nonce or os.urandom(16)}
        if body_ is not None:
            claims["body_sha256"] = qs.sha256(body_)
        return base64.urlsafe_b64encode(qs.sign1(claims, d.key)).rstrip(b"=").decode()

    fixed_nonce = os.urandom(16)
    cases = [
        ("GET", url_in, None, 200),
        ("GET", url_in, [("Quor-Lease-Proof", "!!")], 403),
        ("GET", url_in, [("Quor-Lease-Proof", proof("GET", url_in, key="other"))], 403),
        ("GET", url_in, [("Quor-Lease-Proof", proof("PUT", url_in))], 403),
        ("GET", url_in, [("Quor-Lease-Proof", proof("GET", url_out))], 403),
        ("GET", url_in, [("Quor-Lease-Proof", proof("GET", url_in, body_=b""))], 403),
        ("GET", url_in, [("Quor-Lease-Proof", proof("GET", url_in, ts=dev.now() - 60_000))], 403),
        ("GET", url_in, [("Quor-Lease-Proof", proof("GET", url_in,
                                                   lease="11111111-1111-4111-8111-111111111111"))],
         403),
        ("GET", url_in, [("Quor-Lease-Proof", proof("GET", url_in, nonce=fixed_nonce)),
                         ("Cache-Control", "no-store")], 200),
        ("GET", url_in, [("Quor-Lease-Proof", proof("GET", url_in, nonce=fixed_nonce))], 403),
        ("PUT", url_out, [("Quor-Lease-Proof", proof("PUT", url_out, body_=b"other")),
                          ("Content-Type", "application/vnd.quor.embed-result.v1+json")], 403),
        ("PUT", url_out, [("Quor-Lease-Proof", proof("PUT", url_out, body_=body)),
                          ("Content-Type", "application/vnd.quor.embed-result.v1+json")], 204),
    ]
    for i, (method, url, headers, want) in enumerate(cases):
        status, _, _ = net.http_request(method, url, headers=headers or [],
                                        body=body if method == "PUT" else b"")
        want = 403 if headers is None else want
        check(status == want, "case %d: status %d, expected %d" % (i, status, want))
    check(job.stored.output == body, "output not stored")
    op.storage.input_knob(job.stored, "extra_byte")
    status, _, data = net.http_request("GET", url_in,
                                       headers=[("Quor-Lease-Proof", proof("GET", url_in)),
                                                ("Cache-Control", "no-store")])
    check(status == 200 and data == job.stored.input + b"\x00", "input knob")
    op.storage.output_status(job.stored, 500)
    status, _, _ = net.http_request("PUT", url_out, body=body, headers=[
        ("Quor-Lease-Proof", proof("PUT", url_out, body_=body)),
        ("Content-Type", "application/vnd.quor.embed-result.v1+json")])
    check(status == 500, "output status knob")
    check(op.storage.check_output(job.stored, "test-embed-mini", 1) is None, "output check")


@scenario("selftest_origin_knobs", netns=False)
def origin_knobs(op):
    model = embed_model(op)
    base = op.engine.origin()
    path = "/node/v1/manifests/%s/%s" % (model.model_id, model.version)
    status, _, data = net.http_request("GET", base + path)
    check(status == 200 and data == model.manifest, "manifest served")
    ks = mint.verify_keyset(op.keyset_bytes, mint.test_roots(), 0)
    _, mh = ks.verify_manifest(data, op.clock())
    check(mh == model.model_hash, "model hash")
    fpath = "/node/v1/bundles/%s/%s/config.json" % (model.model_id, model.version)
    op.engine.file_knob(fpath, "404")
    check(net.http_request("GET", base + fpath)[0] == 404, "404 knob")
    op.engine.file_knob(fpath, "extra_byte")
    check(net.http_request("GET", base + fpath)[2] == b"{}\x00", "extra byte knob")
    op.engine.file_knob(fpath, "wrong_byte")
    check(net.http_request("GET", base + fpath)[2] == b"{\x82", "wrong byte knob")
    op.engine.file_knob(fpath, "stall", seconds=0.3)
    t = time.monotonic()
    check(net.http_request("GET", base + fpath)[2] == b"{}", "stalled body")
    check(time.monotonic() - t >= 0.3, "stall knob did not stall")
    op.engine.file_knob(fpath, "cut_short")
    try:
        net.http_request("GET", base + fpath)
        raise AssertionError("cut-short body read whole")
    except net.Closed:
        pass
    op.engine.file_knob(fpath, None)
    check(net.http_request("GET", base + fpath)[2] == b"{}", "knob cleared")
    check(len(op.engine.requests_for(fpath)) == 6, "origin request log")


@scenario("selftest_account_flows", netns=False)
def account_flows(op):
    """Device authorization grant, bearer calls, registration, signed device
    requests and key rotation, each verified by the account server."""
    base = op.account.url()

    def post_form(path, fields):
        return net.http_request("POST", base + path,
                                headers=[("Content-Type", "application/x-www-form-urlencoded")],
                                body=urllib.parse.urlencode(fields).encode())

    def post_json(path, value, token=None, idem=True):
        headers = [("Content-Type", "application/json")]
        if token:
            headers.append(("Authorization", "Bearer " + token))
        if idem:
            import uuid
            headers.append(("Idempotency-Key", str(uuid.uuid4())))
        return net.http_request("POST", base + path, headers=headers,
                                body=json.dumps(value, sort_keys=True).encode())

    status, _, data = net.http_request("GET", base + "/v1/keys")
    check(status == 200 and mint.verify_keyset(data, mint.test_roots(), 0), "key set")
    status, _, data = post_form("/oauth2/device_authorization", [
        ("client_id", "quor-desktop"), ("scope", "earnings:read devices:read devices:enroll"),
        ("device_name", "box"), ("os", "linux"), ("arch", "x86_64"), ("agent_version", "0.2.1")])
    code = json.loads(data)
    check(status == 200 and code["interval"] >= 1, "device authorization")
    grant = [("grant_type", "urn:ietf:params:oauth:grant-type:device_code"),
             ("device_code", code["device_code"]), ("client_id", "quor-desktop")]
    time.sleep(code["interval"])
    status, _, data = post_form("/oauth2/token", grant)
    check(status == 400 and json.loads(data)["error"] == "authorization_pending", "pending")
    op.account.approve()
    time.sleep(code["interval"])
    status, _, data = post_form("/oauth2/token", grant)
    tokens = json.loads(data)
    check(status == 200 and tokens["access_token"], "tokens")
    token = tokens["access_token"]
    status, _, data = net.http_request("GET", base + "/v1/me",
                                       headers=[("Authorization", "Bearer " + token)])
    check(status == 200 and json.loads(data)["account_id"] == op.account.account_id, "me")
    check(net.http_request("GET", base + "/v1/me")[0] == 401, "me without token")
    status, _, data = post_form("/oauth2/token", [("grant_type", "refresh_token"),
                                                  ("refresh_token", tokens["refresh_token"]),
                                                  ("client_id", "quor-desktop")])
    check(status == 200, "refresh")

    # Registration.
    from .account_client import AccountClient
    client = AccountClient(base)
    key = client.key
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    status, reg = client.register(token, op.clock())
    check(status == 201 and reg["device_key_id"] == key.device_key_id, "registration")
    device_id = reg["device_id"]

    # Device control, signed.
    control = qs.sign1({"type": "quor/device-control/v1", "device_id": device_id,
                        "action": "pause", "ts": op.clock(), "nonce": os.urandom(16)}, key)
    status, _, _ = post_json("/v1/devices/%s/control" % device_id, {"control": b64(control)},
                             idem=False)
    check(status == 204 and op.account.controls[-1]["action"] == "pause", "control")
    forged = qs.sign1({"type": "quor/device-control/v1", "device_id": device_id,
                       "action": "self_revoke", "ts": op.clock(), "nonce": os.urandom(16)},
                      qs.SigningKey.generate())
    status, _, _ = post_json("/v1/devices/%s/control" % device_id, {"control": b64(forged)},
                             idem=False)
    check(status == 400, "forged control accepted")
    op.account.violations.clear()

    # Key rotation.
    new = qs.SigningKey.generate()
    rot = {"type": "quor/key-rotation/v1", "device_id": device_id,
           "old_device_key_id": key.device_key_id, "new_device_key_id": new.device_key_id}
    status, _, data = post_json("/v1/devices/%s/key-rotations" % device_id, {
        "key_attestation": {"blob": None, "format": "none"},
        "new_key_sig": b64(qs.sign1(rot, new)), "new_public_key": b64(new.spki_der()),
        "old_key_sig": b64(qs.sign1(rot, key))}, token)
    check(status == 200 and json.loads(data)["device_key_id"] == new.device_key_id, "rotation")
    check(op.devices[device_id] is not None
          and qs.device_key_id(op.devices[device_id]) == new.device_key_id, "rotated key")

    # Scripted answer and request log.
    op.account.script("GET", "/v1/wallets", net.Response(503, b"down"))
    check(net.http_request("GET", base + "/v1/wallets",
                           headers=[("Authorization", "Bearer " + token)])[0] == 503, "script")
    check(len(op.account.requests("POST", "/oauth2/token")) == 3, "request log")


@scenario("selftest_claims_kinds", netns=False)
def claims_kinds(op):
    """Every device-signed claims kind verifies when well formed and is refused
    with a missing, extra or mistyped key, or a foreign signature."""
    key = qs.SigningKey.generate()
    other = qs.SigningKey.generate()
    samples = cl.sample_claims(key, other)
    check(set(samples) == set(cl.KINDS), "every kind has a sample")
    for tag, claims in samples.items():
        body = {k: v for k, v in claims.items() if k != "type"}
        cl.verify(qs.sign1(claims, key), tag, key.public)
        first = next(k for k in body)
        broken = [dict(claims, extra=1), {k: v for k, v in claims.items() if k != first},
                  dict(claims, **{first: 3.5}), dict(claims, **{first: None})]
        for b in broken:
            try:
                cl.verify(qs.sign1(b, key), tag, key.public)
                raise AssertionError("%s accepted broken claims %r" % (tag, b))
            except cl.ClaimsError:
                pass
        try:
            cl.verify(qs.sign1(claims, other), tag, key.public)
            raise AssertionError("%s accepted a foreign signature" % tag)
        except cl.ClaimsError:
            pass


@scenario("selftest_tls12_refused", netns=False, engine_tls12_only=True)
def tls12_refused(op):
    try:
        Device().connect(op.engine.port)
    except Exception as e:  # the TLS layer's error
        check("version" in str(e).lower() or "alert" in str(e).lower(), str(e))
        return
    raise AssertionError("TLS 1.2-only engine accepted")


@scenario("selftest_benchmark_round", netns=False)
def benchmark_round(op):
    model = embed_model(op)
    dev, sess = connected(op)
    bundle = b"fLaC benchmark bundle"
    op.engine.serve_file("/bench/b.flac", bundle)
    claims, workload = op.new_workload(dev.device_id, model, bundle)
    box = []
    t = threading.Thread(target=lambda: box.append(dev.run_benchmark(op.engine.origin())))
    t.start()
    sess.benchmark_offer(claims["benchmark_id"], workload, "/bench/b.flac")
    acc = sess.expect("benchmark_decline")
    check(acc.accepted and acc.reason == 0, "benchmark acceptance")
    report = sess.expect("benchmark_report")
    c = sess.verify_benchmark_report(claims, workload, report, bundle_path="/bench/b.flac")
    check(len(c["segments"]) == 20, "segments")
    sess.send("benchmark_receipt", benchmark_id=claims["benchmark_id"], status=1)
    t.join(10)
    check(box and box[0].status == 1, "benchmark receipt")
    check(len(op.engine.requests_for("/bench/b.flac")) == 1, "bundle fetched once")
    # A report whose nonce is not the workload's is refused.
    forged = qs.sign1({"type": "quor/benchmark-result/v1", "benchmark_id": claims["benchmark_id"],
                       "device_key_id": dev.key.device_key_id, "nonce": bytes(32),
                       "workload_sha256": qs.sha256(workload), "t_start": 1, "t_end": 2,
                       "segments": [], "hw_claims": {"os": "l", "arch": "a", "cpu": "c",
                                                     "ram_mb": 1}}, dev.key)
    body = frames.pb().BenchmarkReport(benchmark_id=claims["benchmark_id"], signed_result=forged)
    try:
        sess.verify_benchmark_report(claims, workload, body)
        raise AssertionError("forged benchmark report accepted")
    except AssertionError as e:
        check("nonce" in str(e), str(e))
    sess.violations.clear()
    dev.close()


@scenario("selftest_agent_home", netns=False)
def agent_home(op):
    import tempfile
    from .agent import AgentHome
    from cryptography.hazmat.primitives import serialization
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(d)
        device_id = home.register(op)
        with open(home.path("device-key.sealed"), "rb") as f:
            der = f.read()
        check(len(der) == 138, "key file is the 138-byte PKCS#8 form")
        key = serialization.load_der_private_key(der, None)
        check(qs.device_key_id(key.public_key()) == home.key.device_key_id, "key id")
        check(os.stat(home.path("device-key.sealed")).st_mode & 0o777 == 0o600, "key mode")
        st = home.read_state()
        check(st["device_id"] == device_id and st["device_key_id"] == home.key.device_key_id,
              "state")
        check(op.devices[device_id] is home.key.public, "operator knows the device")


SIGN_IN_FAULTS = {"user_agent", "form_order", "device_name_long", "token_form_order",
                  "poll_early", "ignore_slow_down"}


def account_case(faults, slow_down=0, replace=False):
    """One sign-in or registration by the self-test client against a fresh
    account server; returns the server's violations."""
    from .account_client import AccountClient
    from .fake_operator import Operator
    with Operator(engine_port=0, account_port=0, storage_port=0) as op:
        acct = op.account
        client = AccountClient(acct.url(), faults)
        if set(faults) & SIGN_IN_FAULTS or slow_down or not faults:
            acct.auto_approve_after = 2
            acct.slow_down_polls = slow_down
            try:
                token = client.sign_in(timeout=20 if not faults else 8)["access_token"]
            except AssertionError as e:
                return acct.violations + ["client stopped: %s" % e]
        else:
            token = acct.issue_tokens()["access_token"]
        replaces = None
        if replace:
            replaces = str(uuid.uuid4())
            acct.device_list.append({"device_id": replaces, "name": "old", "os": "linux",
                                     "status": "active"})
        status, answer = client.register(token, op.clock(), replaces)
        if not acct.violations:
            check(status == 201 and answer["device_key_id"] == client.key.device_key_id,
                  "sound registration answered %d %r" % (status, answer))
            check(replaces is None or answer["device_id"] == replaces, "replacement id")
        return list(acct.violations)


@scenario("selftest_account_strict")
def account_strict(op):
    """Each deliberate fault of the self-test client (form order, poll spacing,
    slow_down, User-Agent, idempotency keys, every part of the registration
    body) is caught by the account server; the sound client passes, also
    with a slow_down answer and with a replacement."""
    from .account_client import FAULTS
    cases = [("sound", (), 0, False), ("sound after slow_down", (), 1, False),
             ("sound replacement", (), 0, True)]
    cases += [(f, (f,), 1 if f == "ignore_slow_down" else 0, False) for f in sorted(FAULTS)]
    results = {}

    def run(name, faults, slow_down, replace):
        try:
            results[name] = account_case(faults, slow_down, replace)
        except Exception as e:  # a refused request ends the client early
            results[name] = ["client stopped: %s" % e]
    threads = [threading.Thread(target=run, args=c) for c in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    problems = []
    for name, faults, _, _ in cases:
        got = results.get(name)
        if got is None:
            problems.append("%s: did not finish" % name)
        elif not faults and got:
            problems.append("%s: violations %r" % (name, got))
        elif faults and not any(FAULTS[faults[0]] in v for v in got):
            problems.append("%s: not caught (%r)" % (name, got))
    check(not problems, "; ".join(problems))


@scenario("selftest_agent_helpers", timeout=120)
def agent_helpers(op):
    """The seed of a signed-in, unregistered computer; quor-core answering on
    its control socket; an agent that ends at start fails the scenario at once."""
    import tempfile
    from .agent import Agent, AgentHome
    from . import account
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "signed-in"))
        rt = home.sign_in(op, settings={"mode": "always_on"})
        st = home.read_state()
        check(base64.b64decode(st["refresh_token_sealed"]).decode() == rt
              and rt in op.account.refresh_tokens, "refresh token seeded and known")
        check(st["hw_consent"]["text_sha256"] == account.CONSENT_SHA256
              and list(st["hw_consent"]) == ["accepted", "version", "text_sha256", "at_ms"],
              "consent seeded: %r" % st["hw_consent"])
        check("device_id" not in st, "not registered")
        # The control helpers on a registered device, which starts nothing
        # on its own before the engine answers.
        home = AgentHome(os.path.join(d, "registered"))
        home.register(op, settings={"mode": "always_on"})
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            reply = agent.control("no.such.method")
            check(reply["ok"] is False and reply["error"] == "unknown method no.such.method",
                  "control reply %r" % reply)
            # A second agent on the same data directory ends at start.
            second = Agent(home, op=op)
            try:
                second.wait_ready(timeout=20)
                raise AssertionError("an agent that ended was reported ready")
            except AssertionError as e:
                check("exited with status" in str(e), str(e))
            deadline = time.monotonic() + 5
            while not op.harness_violations and time.monotonic() < deadline:
                time.sleep(0.05)
            check(len(op.harness_violations) == 1
                  and "exited early" in op.harness_violations[0],
                  "early exit recorded: %r" % op.harness_violations)
            second.stop()
            op.harness_violations.clear()
        check(not op.harness_violations, "an interrupted agent is no fault")


def fresh_operator():
    from .fake_operator import Operator
    return Operator(engine_port=0, account_port=0, storage_port=0)


def in_parallel(cases, fn):
    """fn(*case[1:]) for every case at once; {case name: result or the error}."""
    results = {}

    def run(case):
        try:
            results[case[0]] = fn(*case[1:])
        except Exception as e:
            results[case[0]] = ["stopped: %s: %s" % (type(e).__name__, e)]
    threads = [threading.Thread(target=run, args=(c,)) for c in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    return results


def judge(cases, results, wanted):
    """Each sound case (no wanted text) without violations; each faulty case
    caught with its text."""
    problems = []
    for case in cases:
        name = case[0]
        got = results.get(name)
        want = wanted.get(name)
        if got is None:
            problems.append("%s: did not finish" % name)
        elif want is None and got:
            problems.append("%s: violations %r" % (name, got))
        elif want is not None and not any(want in v for v in got):
            problems.append("%s: not caught (%r)" % (name, got))
    check(not problems, "; ".join(problems))


def job_round(faults, revoke=False):
    """One job between the self-test device and a fresh operator whose
    storage holds each upload's answer for a second; returns the operator's
    violations."""
    with fresh_operator() as op2:
        dev = Device(faults=faults)
        dev.device_id = op2.register_device(dev.key.public)
        dev.connect(op2.engine.port)
        sess = op2.engine.accept()
        hs = threading.Thread(target=dev.handshake, args=(op2.keyset_bytes,))
        hs.start()
        sess.handshake()
        hs.join(10)
        model = embed_model(op2)
        job = op2.new_job(dev.device_id, model, b'{"inputs":["a","b"]}')
        job.stored.output_delay = 1.0
        worker = threading.Thread(target=lambda: dev.run_job(receipt=False), daemon=True)
        worker.start()
        sess.offer(job)
        sess.expect("accept", timeout=10)
        sess.grant(job)
        if revoke:
            sess.revoke(job)
        try:
            sess.expect("job_result", timeout=10, skip=("heartbeat", "accept"))
            time.sleep(0.3)          # room for a second final message
        except AssertionError:
            pass
        worker.join(10)
        dev.close()
        sess.ended.wait(3)
        return op2.violations


@scenario("selftest_engine_job_book")
def engine_job_book(op):
    """The engine's job book and the storage catch each deliberate fault of the
    self-test device: an accept for a job never offered, an accept after 5 s,
    a reused proof nonce, a result sent before the upload's answer, a second
    result, a result for a revoked lease; the sound device passes."""
    cases = [("sound", ()), ("accept_unoffered", ("accept_unoffered",)),
             ("late_accept", ("late_accept",)), ("reuse_nonce", ("reuse_nonce",)),
             ("result_before_put_answer", ("result_before_put_answer",)),
             ("double_result", ("double_result",)), ("revoked", (), True)]
    wanted = {"accept_unoffered": "never offered", "late_accept": "after the offer",
              "reuse_nonce": "nonce reused",
              "result_before_put_answer": "before the upload's success answer",
              "double_result": "second final message", "revoked": "revoked lease"}
    judge(cases, in_parallel(cases, job_round), wanted)


def keepalive_round(faults):
    with fresh_operator() as op2:
        dev = Device(faults=faults)
        dev.device_id = op2.register_device(dev.key.public)
        dev.connect(op2.engine.port)
        sess = op2.engine.accept()
        hs = threading.Thread(target=dev.handshake, args=(op2.keyset_bytes,))
        hs.start()
        sess.handshake(heartbeat_interval_s=1)
        hs.join(10)
        dev.start_keepalive(1)
        time.sleep(4.5)
        # A slack just under the interval: a loaded machine may delay the
        # sound device by most of a second, and half the rate still shows.
        sess.check_heartbeat_cadence(1, slack_s=0.9)
        sess.check_ping_cadence(1, slack_s=0.9)
        dev.close()
        return op2.violations


@scenario("selftest_keepalive_cadence")
def keepalive_cadence(op):
    """Heartbeats every interval and pings every min(interval, 20) s pass the
    cadence checks; a device at half either rate is caught."""
    cases = [("sound", ()), ("slow_heartbeat", ("slow_heartbeat",)),
             ("slow_ping", ("slow_ping",))]
    judge(cases, in_parallel(cases, keepalive_round),
          {"slow_heartbeat": "heartbeat gap", "slow_ping": "ping gap"})


def benchmark_faulty(faults):
    with fresh_operator() as op2:
        model = embed_model(op2)
        dev, sess = connected(op2, faults=faults)
        bundle = b"bundle"
        op2.engine.serve_file("/bench/b", bundle)
        claims, workload = op2.new_workload(dev.device_id, model, bundle)
        worker = threading.Thread(target=lambda: dev.run_benchmark(op2.engine.origin()),
                                  daemon=True)
        worker.start()
        sess.benchmark_offer(claims["benchmark_id"], workload, "/bench/b")
        sess.expect("benchmark_decline")
        report = sess.expect("benchmark_report")
        try:
            sess.verify_benchmark_report(claims, workload, report, bundle_path="/bench/b")
        except AssertionError:
            pass
        dev.close()
        return op2.violations


@scenario("selftest_benchmark_checks")
def benchmark_checks(op):
    cases = [("sound", ()), ("short_report", ("short_report",)),
             ("segment_gap", ("segment_gap",))]
    judge(cases, in_parallel(cases, benchmark_faulty),
          {"short_report": "19 segments", "segment_gap": "not contiguous"})


@scenario("selftest_transport_knobs")
def transport_knobs(op):
    """Certificates the agent must refuse, stalls before TLS and before the
    101, a storage redirect, a lease envelope signed by a key of another
    purpose."""
    import socket
    import ssl
    from . import keys

    def tls_handshake(timeout=2.0):
        ctx = ssl.create_default_context(cafile=keys.CA_CERT)
        with socket.create_connection(("127.0.0.1", op.engine.port), timeout=timeout) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as t:
                return t
    tls_handshake()
    for kind in ("other_ca", "wrong_name"):
        op.engine.use_certificate(kind)
        try:
            tls_handshake()
            raise AssertionError("%s certificate passed verification" % kind)
        except ssl.SSLCertVerificationError:
            pass
    op.engine.use_certificate(None)
    tls_handshake()
    op.engine.stall("tls")
    try:
        tls_handshake(timeout=1.0)
        raise AssertionError("TLS went through a stalled listener")
    except (socket.timeout, TimeoutError):
        pass
    op.engine.stall("upgrade")
    ctx = ssl.create_default_context(cafile=keys.CA_CERT)
    with socket.create_connection(("127.0.0.1", op.engine.port), timeout=1.0) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as t:
            t.sendall(b"GET /node/v1/connect HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket"
                      b"\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Protocol: quor.node.v1\r\n\r\n")
            try:
                t.recv(1)
                raise AssertionError("the stalled upgrade was answered")
            except (socket.timeout, TimeoutError):
                pass
    check(len(op.engine.upgrades) == 1, "stalled upgrade request recorded")
    op.engine.stall(None)
    # Storage redirect, after a valid proof.
    dev = Device()
    dev.device_id = op.register_device(dev.key.public)
    model = embed_model(op)
    job = op.new_job(dev.device_id, model, b'{"inputs":["a"]}')
    op.storage.redirect(job.stored, "input", "http://127.0.0.2:9/elsewhere", status=307)
    status, headers, _ = net.http_request(
        "GET", job.input_url, headers=[("Quor-Lease-Proof", dev.proof(job.lease_id, "GET",
                                                                      job.input_url)),
                                       ("Cache-Control", "no-store")])
    check(status == 307 and ("Location", "http://127.0.0.2:9/elsewhere") in headers,
          "redirect knob: %d %r" % (status, headers))
    # A lease envelope signed with the registry key is refused by a sound device.
    bad = op.new_job(dev.device_id, model, b'{"inputs":["a"]}', signer="registry")
    keyset = mint.verify_keyset(op.keyset_bytes, mint.test_roots(), 0)
    keyset.verify_lease_envelope(job.envelope, op.clock())
    try:
        keyset.verify_lease_envelope(bad.envelope, op.clock())
        raise AssertionError("an envelope signed by the registry key verified")
    except Exception as e:
        check("purpose" in str(e).lower() or "key" in str(e).lower(), str(e))


@scenario("selftest_namespace_extras")
def namespace_extras(op):
    """Fake /sys/class trees, the scripted loginctl and every mode of the
    stand-in runner, driven as the agent drives them."""
    import json as json_
    import struct
    import subprocess
    import tempfile
    from . import outputs
    from .namespace import FakeLoginctl, FakeSysClass, StandinRunner
    sysc = FakeSysClass()
    sysc.power_supply("AC", "Mains", online=0)
    sysc.power_supply("BAT0", "Battery", capacity=20)
    sysc.hwmon("hwmon0", {1: 45.0, 2: 95.0})
    with open("/sys/class/power_supply/BAT0/capacity") as f:
        check(f.read().strip() == "20", "battery capacity")
    with open("/sys/class/hwmon/hwmon0/temp2_input") as f:
        check(f.read().strip() == "95000", "hwmon millidegrees")
    with open("/sys/class/power_supply/AC/type") as f:
        check(f.read().strip() == "Mains", "mains type")
    with tempfile.TemporaryDirectory() as d:
        lc = FakeLoginctl(os.path.join(d, "bin"))
        env = dict(os.environ, **lc.env())
        argv = ["loginctl", "show-session", env["XDG_SESSION_ID"], "-p", "IdleHint", "-p",
                "IdleSinceHint"]
        lc.set_idle(600)
        p = subprocess.run(argv, env=env, capture_output=True, text=True)
        since = int(p.stdout.split("IdleSinceHint=")[1])
        check(p.returncode == 0 and "IdleHint=yes" in p.stdout
              and 595 <= time.time() - since / 1e6 <= 660, "idle answer %r" % p.stdout)
        lc.set_active()
        p = subprocess.run(argv, env=env, capture_output=True, text=True)
        check("IdleHint=no" in p.stdout, "active answer")
        lc.set_failing(1)
        check(subprocess.run(argv, env=env, capture_output=True).returncode == 1, "failing")
        check(len(lc.calls()) == 3 and lc.calls()[0].startswith("show-session 7"), "calls")

        runner = StandinRunner(os.path.join(d, "runner"))
        model = embed_model(op)
        req = json_.dumps({"keyset_b64": base64.b64encode(op.keyset_bytes).decode(),
                           "manifest_b64": base64.b64encode(model.manifest).decode(),
                           "expected_model_hash_hex": model.model_hash.hex(),
                           "model_dir": d, "input_format": mint.INPUT_EMBED,
                           "max_output_bytes": 1 << 20}).encode()
        data = b'{"inputs":["a","b","c"]}'
        stdin = struct.pack("<I", len(req)) + req + struct.pack("<I", len(data)) + data

        def run(mode, **kw):
            runner.set_mode(mode, **kw)
            p = subprocess.run([runner.path, "run"], input=stdin, capture_output=True,
                               timeout=30, cwd=runner.dir)
            out, frames_ = p.stdout, []
            while len(out) >= 4:
                (n,) = struct.unpack_from("<I", out)
                frames_.append(out[4:4 + n])
                out = out[4 + n:]
            return p, frames_
        p, fr = run("ok", units_milli=2500)
        answer = json_.loads(fr[0])
        check(p.returncode == 0 and answer["ok"] and answer["units_device_milli"] == 2500
              and answer["output_format"] == outputs.EMBED_RESULT
              and outputs.check_output(outputs.EMBED_RESULT, fr[1], model.model_id, 3) is None,
              "ok mode: %r" % (fr,))
        check(runner.request()["expected_model_hash_hex"] == model.model_hash.hex(), "request")
        p, fr = run("fail", code="bundle_invalid", message="bad")
        answer = json_.loads(fr[0])
        check(not answer["ok"] and answer["error_code"] == "bundle_invalid" and fr[1] == b"",
              "fail mode")
        p, fr = run("exit", status=3)
        check(p.returncode == 3 and fr == [], "exit mode")
        p, fr = run("stderr")
        check(len(p.stderr) == 1 << 20 and json_.loads(fr[0])["ok"], "stderr mode")
        p, _ = run("oversize")
        check(struct.unpack_from("<I", p.stdout)[0] > 256 << 20, "oversize mode")
        p, _ = run("report")
        rep = runner.report()
        check(rep["argv"] == ["run"] and rep["cwd"] == runner.dir and "PATH" in rep["env"]
              and rep["namespaces"]["net"] and 0 in rep["fds"], "report mode: %r" % rep)
        runner.set_mode("hang")
        proc = subprocess.Popen([runner.path, "run"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL)
        proc.stdin.write(stdin)
        proc.stdin.flush()
        deadline = time.monotonic() + 10
        while runner.pid() != proc.pid and time.monotonic() < deadline:
            time.sleep(0.05)
        check(runner.alive(), "hang mode keeps running")
        proc.kill()
        proc.wait()
        check(not runner.alive(), "killed stand-in is gone")
        check(runner.starts() == 7, "starts counted: %d" % runner.starts())


@scenario("selftest_demo_operator_side", timeout=180)
def demo_operator_side(op):
    """The operator side of scripts/run's demo against the self-test device:
    session, model hints until both models are cached, alternating
    transcription and embedding jobs verified and receipted."""
    import tempfile
    from . import demo
    with tempfile.TemporaryDirectory() as d:
        for model_id in (demo.WHISPER, demo.BERT):
            os.makedirs(os.path.join(d, model_id))
            for name in ("config.json", "model.safetensors"):
                with open(os.path.join(d, model_id, name), "wb") as f:
                    f.write(b"{}" if name == "config.json" else os.urandom(64))
        for i in range(len(demo.SPEECH)):
            with open(os.path.join(d, "speech%d.flac" % i), "wb") as f:
                f.write(b"fLaC" + os.urandom(40))
        view = demo.View(d)
        run = demo.Demo(op, None, view, d, 4)
        run.publish()
        dev = Device()
        dev.device_id = op.register_device(dev.key.public)
        stop = threading.Event()

        def device():
            dev.connect(op.engine.port)
            dev.handshake(op.keyset_bytes)
            dev.work(op.engine.origin(), stop)
        worker = threading.Thread(target=device, daemon=True)
        worker.start()
        token = op.account.issue_tokens()["access_token"]

        def connection():
            status, _, data = net.http_request("GET", op.account.url() + "/v1/devices/" + dev.device_id,
                                               headers=[("Authorization", "Bearer " + token)])
            check(status == 200, "device record: %d" % status)
            return json.loads(data)["connection"]
        check(connection() == "offline", "the device record before the session")
        sess = run.session()
        check(connection() == "online", "the device record while the device holds its session")
        run.hint_models(sess)
        results = [run.one_job(sess, n) for n in range(4)]
        stop.set()
        worker.join(10)
        dev.close()
        check(sess.ended.wait(10), "the session ended")
        check(connection() == "offline", "the device record after the session")
        view.close()
        check(results == [True] * 4, "jobs: %r, events %r" % (results, view.events))
        check(view.done == {"transcription": 2, "embedding": 2}
              and not any(view.failed.values()), "counts %r %r" % (view.done, view.failed))
        check(set(view.cache) == {demo.WHISPER, demo.BERT}, "cache shown: %r" % view.cache)
