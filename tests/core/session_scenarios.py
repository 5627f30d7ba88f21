"""The real quor-core against the fake operator, each scenario in its own
network namespace: the engine connection and its channel binding, the
session's keep-alive and ends, model hints that fill the model cache, and the
key-set rollback floor. The fake operator checks every frame it receives."""

import os
import random
import signal
import tempfile
import threading
import time
import uuid

from quorharness.agent import Agent, AgentHome
from quorharness.fake_operator import Job
from quorharness.net import Closed
from quorharness.scenario import scenario


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def registered(op, d, **state):
    home = AgentHome(os.path.join(d, "home"))
    home.register(op, settings={"mode": "always_on"}, **state)
    return home


def wait_for(pred, timeout, text):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(text)


@scenario("session_hello_binding_and_goodbye", timeout=120)
def hello_binding_and_goodbye(op):
    """The hello verifies with the binding the engine computes from its own
    side of the TLS connection; heartbeats follow; a goodbye without a
    reconnect delay parks the agent."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        with Agent(home, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            hello = sess.handshake(heartbeat_interval_s=1)  # verify_hello checks the binding
            check(hello.device_id == home.device_id, "hello device id %r" % hello.device_id)
            check(sess.tls_info["version"] == "TLSv1.3", "TLS version %r" % sess.tls_info)
            hb = sess.expect("heartbeat", timeout=10, skip=())
            check(hb.power_pct == 100, "heartbeat power_pct %r" % hb.power_pct)
            sess.goodbye(reason=1, reconnect_after_s=0)
            agent.wait_log("session ended: DoNotReconnect", timeout=20)
            status = agent.call("status")["status"]
            check(status["connection"] == "offline", "status %r" % status)


@scenario("session_model_hint_download", timeout=180)
def model_hint_download(op):
    """A model hint becomes a verified cache entry byte for byte; the next
    heartbeat lists it; a file one byte too long leaves nothing behind."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        good = {"model.safetensors": os.urandom(300_000), "tok/tokenizer.json": b"{}"}
        model = op.publish_model("m-good", good)
        bad = op.publish_model("m-bad", {"model.safetensors": b"x" * 1000})
        op.engine.file_knob("/node/v1/bundles/m-bad/1/model.safetensors", "extra_byte")
        with Agent(home, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=30)
            sess.send("model_hint", model_id="m-good", version="1", manifest_url="")
            sess.send("model_hint", model_id="m-good", version="1", manifest_url="")
            hb = sess.expect("heartbeat", timeout=60, skip=())
            check([(m.model_id, bytes(m.model_hash)) for m in hb.cached_models]
                  == [("m-good", model.model_hash)], "cached models %r" % hb.cached_models)
            sess.expect("heartbeat", timeout=60, skip=())  # the second hint succeeds too
            entry = os.path.join(home.dir, "models", model.model_hash.hex())
            for path, data in good.items():
                with open(os.path.join(entry, path), "rb") as f:
                    check(f.read() == data, "%s differs" % path)
            with open(os.path.join(entry, "manifest.cose"), "rb") as f:
                check(f.read() == model.manifest, "manifest.cose differs")
            for path in good:
                gets = op.engine.requests_for("/node/v1/bundles/m-good/1/" + path)
                check(len(gets) == 1, "%s fetched %d times" % (path, len(gets)))
            # Cached already: the manifest is fetched and verified again, a
            # heartbeat follows, and no bundle file is requested.
            sess.send("model_hint", model_id="m-good", version="1", manifest_url="")
            hb = sess.expect("heartbeat", timeout=30, skip=())
            check(len(hb.cached_models) == 1, "cached models %r" % hb.cached_models)
            check(len(op.engine.requests_for("/node/v1/manifests/m-good/1")) == 3, "manifest not fetched again")
            for path in good:
                gets = op.engine.requests_for("/node/v1/bundles/m-good/1/" + path)
                check(len(gets) == 1, "%s fetched again" % path)

            sess.send("model_hint", model_id="m-bad", version="1", manifest_url="")
            agent.wait_log("model m-bad not cached: model.safetensors larger than the manifest says", timeout=30)
            names = os.listdir(os.path.join(home.dir, "models"))
            check(names == [model.model_hash.hex()], "models folder %r" % names)
            check(bad.model_hash.hex() not in names, "refused model kept")


@scenario("session_keyset_rollback_refused", timeout=120)
def keyset_rollback_refused(op):
    """A key set older than the newest accepted one is refused and the agent
    does not connect."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d, keyset_max_version=1_000_000)
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            wait_for(lambda: agent.call("status")["status"]["last_error"] == "KeySet rejected: keyset rollback",
                     30, "the rollback was not refused")
            agent.wait_log("session ended: Reconnect(None)", timeout=10)
            status = agent.call("status")["status"]
            check(status["connection"] == "offline" and status["reconnect_attempts"] >= 1, "status %r" % status)
            check(not op.engine.upgrades, "the agent connected: %r" % op.engine.upgrades)


@scenario("session_weekly_hw_report", timeout=120)
def weekly_hw_report(op):
    """A registered device with consent sends one verified hardware report;
    a restart within the week sends none; without consent nothing is sent."""
    from quorharness.agent import CONSENT_SHA256, CONSENT_VERSION
    consent = {"accepted": True, "version": CONSENT_VERSION, "text_sha256": CONSENT_SHA256,
               "at_ms": int(time.time() * 1000)}
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d, hw_consent=consent)
        with Agent(home, op=op) as agent:
            agent.wait_log("weekly hardware identifier report sent", timeout=30)
        check(len(op.account.hw_reports) == 1, "reports %r" % op.account.hw_reports)
        check(op.account.hw_reports[0]["device_id"] == home.device_id, "report device id")
        st = home.read_state()
        check(st.get("hw_report_last_sent_ms") and st.get("hw_report_last_attempt_ms"), "state %r" % st)
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            time.sleep(1)
        check(len(op.account.hw_reports) == 1, "a second report within the week")

        other = AgentHome(os.path.join(d, "no-consent"))
        other.register(op, settings={"mode": "always_on"})
        with Agent(other, op=op) as agent:
            agent.wait_ready()
            time.sleep(1)
        check(len(op.account.hw_reports) == 1, "a report without consent")
        check("hw_report_last_attempt_ms" not in other.read_state() or
              other.read_state()["hw_report_last_attempt_ms"] is None, "attempt without consent")


@scenario("session_frame_discipline_and_reconnect", timeout=180)
def frame_discipline_and_reconnect(op):
    """A sequence gap, a second challenge, a text frame and a silent link each
    end the session as they must; the agent comes back after a short back-off
    (a session that reached connected starts its count again), and the engine's
    clock, an hour ahead, is applied to every hello."""
    op.clock_skew_ms = 3_600_000
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        with Agent(home, op=op) as agent:
            cases = [
                ("gap", lambda s: (s.skip_seq(), s.server_error(1, "x")),
                 'session ended: ProtocolError("protocol error: seq gap")'),
                ("second challenge", lambda s: s.challenge(),
                 'session ended: ProtocolError("handshake message mid-session")'),
                ("text", lambda s: s.send_text(), 'session ended: ProtocolError("text frame")'),
            ]
            for name, act, line in cases:
                sess = op.engine.accept(timeout=30)
                sess.handshake(heartbeat_interval_s=30)  # the hello's ts is checked on the engine's clock
                act(sess)
                agent.wait_log(line, timeout=30)
                again = op.engine.accept(timeout=30)
                # The count started again: this is the first attempt, whose
                # back-off is at most 2 s (a count carried on would say more).
                attempts = agent.call("status")["status"]["reconnect_attempts"]
                check(attempts == 1, "%s: came back as attempt %r" % (name, attempts))
                again.drop()
                agent.wait_log("session ended: Reconnect(None)", timeout=30)
            sess = op.engine.accept(timeout=30)
            sess.handshake(heartbeat_interval_s=1)
            t0 = time.monotonic()
            sess.go_silent()
            agent.wait_log("no frame from the hub for 3s: connection presumed dead, reconnecting", timeout=30)
            took = time.monotonic() - t0
            # Never before the 3 s of silence; the upper bound only catches a
            # much longer limit (a loaded machine notices late).
            check(2.0 <= took <= 20.0, "dead link noticed after %.1f s" % took)
            status = agent.call("status")["status"]
            check(status["clock_offset_s"] is not None and abs(status["clock_offset_s"] - 3600) <= 2,
                  "clock offset %r" % status["clock_offset_s"])


@scenario("session_heartbeat_body_follows_the_governor", timeout=120)
def heartbeat_body_follows_the_governor(op):
    """Heartbeats carry what the governor decided from the (fake) power supply
    and hardware monitor: on battery, then heat, then work; power share 40."""
    from quorharness.namespace import FakeSysClass
    sysc = FakeSysClass()
    sysc.power_supply("AC", "Mains", online=0)
    sysc.power_supply("BAT0", "Battery", capacity=50)
    sysc.hwmon("hwmon0", {1: 60.0})
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.register(op, settings={"mode": "always_on", "never_on_battery": True, "power_pct": 40})
        with Agent(home, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=1)

            def until(pred, text):
                deadline = time.monotonic() + 60
                seen = []
                while time.monotonic() < deadline:
                    hb = sess.expect("heartbeat", timeout=30, skip=())
                    seen.append((hb.state, hb.accepting, hb.thermal_ok, hb.on_ac, hb.temp_c))
                    if pred(hb):
                        return hb
                raise AssertionError("%s; heartbeats %r" % (text, seen[-5:]))

            hb = until(lambda h: h.state == 4, "no on-battery heartbeat")
            check(not hb.accepting and hb.thermal_ok and not hb.on_ac and hb.temp_c == 60
                  and hb.power_pct == 40 and hb.load == 0.0, "on battery: %s" % hb)
            sysc.hwmon("hwmon0", {1: 95.0})
            hb = until(lambda h: h.state == 3, "no heat heartbeat")
            check(not hb.thermal_ok and hb.temp_c == 95, "heat: %s" % hb)
            sysc.power_supply("AC", "Mains", online=1)
            sysc.hwmon("hwmon0", {1: 50.0})
            hb = until(lambda h: h.state == 1, "no working heartbeat")
            check(hb.accepting and hb.thermal_ok and hb.on_ac and hb.temp_c == 50, "working: %s" % hb)


@scenario("session_ends_and_reconnect_policy", timeout=180)
def ends_and_reconnect_policy(op):
    """How each end of a session shows in the status: refused authentication
    waits 60 s, a revoked device 600 s, a goodbye with a delay that delay, and
    an update requirement parks the agent without a timer."""
    def auth_failed(s):
        s.challenge()
        s.expect("hello", timeout=10, skip=())
        s.server_error(2, "unknown device")

    def with_welcome(reason, after):
        def act(s):
            s.handshake(heartbeat_interval_s=30)
            s.goodbye(reason=reason, reconnect_after_s=after)
        return act

    def old_protocol(s):
        s.challenge(protocol_version="quor.node.v0")

    cases = [
        ("auth failure", auth_failed, "AuthFailed", "auth_failed", 60, 1),
        ("revoked", with_welcome(3, 600), "Revoked", "revoked", 600, 1),
        ("goodbye 45", with_welcome(1, 45), "Reconnect(Some(45s))", "offline", 45, 0),
        ("update", with_welcome(6, 0), "UpdateRequired", "update_required", None, 0),
        ("old protocol", old_protocol, "UpdateRequired", "update_required", None, 0),
    ]
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        for name, act, end, connection, wait_s, attempts in cases:
            with Agent(home, op=op) as agent:
                sess = op.engine.accept(timeout=60)
                act(sess)
                agent.wait_log("session ended: " + end, timeout=15)
                wait_for(lambda: agent.call("status")["status"]["connection"] == connection, 10,
                         "%s: connection never %s" % (name, connection))
                st = agent.call("status")["status"]
                check(st["reconnect_in_s"] == wait_s, "%s: reconnect_in_s %r" % (name, st["reconnect_in_s"]))
                check(st["reconnect_attempts"] == attempts or wait_s is None,
                      "%s: attempts %r" % (name, st["reconnect_attempts"]))


@scenario("session_offer_decline_matrix", timeout=180)
def offer_decline_matrix(op):
    """Offers answered from the governor, the cache, the tracker and the
    deadline: a model not cached 2, a passed deadline 6, a cached model
    accepted and its repeated offer 6, on battery 5, heat 3."""
    from quorharness.namespace import FakeSysClass
    sysc = FakeSysClass()
    sysc.power_supply("AC", "Mains", online=1)
    sysc.power_supply("BAT0", "Battery", capacity=90)
    sysc.hwmon("hwmon0", {1: 50.0})
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.register(op, settings={"mode": "always_on", "never_on_battery": True})
        cached = op.publish_model("m-cached", {"model.safetensors": os.urandom(2000)})
        absent = op.publish_model("m-absent", {"model.safetensors": b"y" * 10}, serve=False)
        with Agent(home, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=1)
            sess.hint(cached)
            sess.wait_cached(cached.model_hash, timeout=60)

            def answer(job, **kw):
                sess.offer(job, **kw)
                while True:
                    r = sess.recv(60)
                    if r.kind in ("accept", "decline"):
                        check(r.body.job_id == job.job_id, "answer for %s" % r.body.job_id)
                        return r.kind, getattr(r.body, "reason", 0)

            def state(code):
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    if sess.expect("heartbeat", timeout=30, skip=()).state == code:
                        return
                raise AssertionError("no heartbeat with state %d" % code)

            state(1)
            got = answer(op.new_job(home.device_id, absent, b"{}"))
            check(got == ("decline", 2), "not cached: %r" % (got,))
            got = answer(op.new_job(home.device_id, cached, b"{}"), deadline_ms=op.clock() - 60_000)
            check(got == ("decline", 6), "deadline passed: %r" % (got,))
            job = op.new_job(home.device_id, cached, b"{}")
            got = answer(job)
            check(got == ("accept", 0), "accept: %r" % (got,))
            got = answer(job)
            check(got == ("decline", 6), "repeated offer: %r" % (got,))
            sysc.power_supply("AC", "Mains", online=0)
            state(4)
            got = answer(op.new_job(home.device_id, cached, b"{}"))
            check(got == ("decline", 5), "on battery: %r" % (got,))
            sysc.power_supply("AC", "Mains", online=1)
            sysc.hwmon("hwmon0", {1: 95.0})
            state(3)
            got = answer(op.new_job(home.device_id, cached, b"{}"))
            check(got == ("decline", 3), "heat: %r" % (got,))
            check(agent.call("status")["status"]["connection"] == "connected", "still connected")


@scenario("session_model_download_full_disk", timeout=120)
def model_download_full_disk(op):
    """A disk that fills up during a download: the file error's text, and
    nothing half-written left in models/."""
    import subprocess
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        models = os.path.join(home.dir, "models")
        os.makedirs(models, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "quor-small-disk", models], check=True)
        try:
            op.publish_model("m-big", {"model.safetensors": os.urandom(400_000)})
            with Agent(home, op=op) as agent:
                sess = op.engine.accept(timeout=60)
                sess.handshake(heartbeat_interval_s=30)
                sess.send("model_hint", model_id="m-big", version="1", manifest_url="")
                agent.wait_log("model m-big not cached: model.safetensors: No space left on device", timeout=30)
                check(os.listdir(models) == [], "models folder %r" % os.listdir(models))
        finally:
            subprocess.run(["umount", models], check=False)


@scenario("session_message_over_1_mib", timeout=120)
def message_over_1_mib(op):
    """An engine message of 1 MiB and one byte ends the session as a frame
    over 1 MiB (not with a text of the WebSocket layer); one of exactly
    1 MiB reaches the frame decoder, which finds no message in it."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        with Agent(home, op=op) as agent:
            sess = op.engine.accept(timeout=30)
            sess.handshake(heartbeat_interval_s=30)
            sess.send_raw(b"\x00" * (1 << 20))
            agent.wait_log('session ended: ProtocolError("protocol error: undecodable frame")', timeout=20)
            sess = op.engine.accept(timeout=30)
            sess.handshake(heartbeat_interval_s=30)
            sess.send_raw(b"\x00" * ((1 << 20) + 1))
            agent.wait_log('session ended: ProtocolError("protocol error: frame over 1 MiB")', timeout=20)


def offer_stream(sess, model_hash, stop):
    """Offers of a model the agent does not hold (each declined), one every
    0.5 ms, until `stop` is set or the connection ends."""
    while not stop.is_set():
        job = Job(job_id=str(uuid.uuid4()), model_id="m-absent", model_hash=model_hash, est_units=1)
        try:
            sess.offer(job)
        except (OSError, Closed):
            return
        time.sleep(0.0005)


@scenario("session_stops_while_offers_stream_in", timeout=600)
def stops_while_offers_stream_in(op):
    """SIGTERM while the engine sends an offer every 0.5 ms and the session
    writes a Decline for each: the stop meets a write of the engine
    connection at any point of it. Every one of 30 stops ends quor-core in
    order: status 0 and the stop line."""
    rounds = 30
    stop_line = "stopping on SIGTERM; worked time saved"
    rng = random.Random(89)
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        absent = os.urandom(32)
        for n in range(rounds):
            agent = Agent(home, op=op)
            stop = threading.Event()
            try:
                sess = op.engine.accept(timeout=60)
                sess.handshake(heartbeat_interval_s=1)
                flood = threading.Thread(target=offer_stream, args=(sess, absent, stop), daemon=True)
                flood.start()
                sess.expect("decline", timeout=30)
                time.sleep(rng.uniform(0.0, 0.3))
                agent.stopping = True
                agent.proc.send_signal(signal.SIGTERM)
                status = agent.proc.wait(timeout=60)
                check(status == 0, "round %d: ended with status %r on SIGTERM; log ends: %s"
                      % (n, status, agent.log_tail()))
                check(agent.log_text().count(stop_line) == n + 1,
                      "round %d: no stop line; log ends: %s" % (n, agent.log_tail()))
            finally:
                stop.set()
                agent.stop()
