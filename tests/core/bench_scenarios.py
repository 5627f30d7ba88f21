"""Benchmarks end to end: the real quor-core against the fake operator with the
stand-in runner, each scenario in its own network namespace. Every refused
offer gets its decline code and leaves the status and the stored measured
performance untouched; an accepted benchmark keeps job offers out, and a
pause or the session's end stops it. The full run lasts the workload's
shortest allowed duration (20 minutes): the stand-in answers quickly with
fixed units, so it costs little CPU."""

import json
import os
import sys
import tempfile
import time

from quorharness.agent import Agent, AgentHome
from quorharness.namespace import FakeSysClass, StandinRunner, pid_gone
from quorharness.scenario import scenario

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import mint  # noqa: E402

BUNDLE = json.dumps({"inputs": ["hello world", "a benchmark text"]}).encode()
BUNDLE_PATH = "/bench/bundle.json"
# The wait for an absent model, shortened from its two minutes through the
# test-operator build's QUOR_TEST_BENCH_MODEL_WAIT_S, and the lifetime of a
# workload that is to expire during that wait.
MODEL_WAIT_S = 15
EXPIRING_S = 10


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def wait_for(pred, timeout, text):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(text)


def answer(sess, offer_id, workload, url, timeout=60):
    sess.benchmark_offer(offer_id, workload, url)
    got = sess.expect("benchmark_decline", timeout=timeout)
    check(got.benchmark_id == offer_id, "answer for %r" % got.benchmark_id)
    return bool(got.accepted), got.reason


def job_answer(sess, job):
    sess.offer(job)
    while True:
        r = sess.recv(10)
        if r.kind in ("accept", "decline"):
            return r.kind, getattr(r.body, "reason", 0)


def heartbeat_state(sess, code):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if sess.expect("heartbeat", timeout=30, skip=()).state == code:
            return
    raise AssertionError("no heartbeat with state %d" % code)


def performance(home):
    return home.read_state().get("performance") or []


def running_bench(agent):
    b = agent.call("status")["status"].get("benchmark")
    return b and b.get("state") == "running"


def setup(op, d, mode="hang", **mode_kw):
    home = AgentHome(os.path.join(d, "home"))
    home.register(op, settings={"mode": "always_on", "never_on_battery": True})
    model = op.publish_model("m-bench", {"model.safetensors": os.urandom(2000)})
    op.engine.serve_file(BUNDLE_PATH, BUNDLE)
    standin = StandinRunner(os.path.join(d, "runner"))
    standin.set_mode(mode, **mode_kw)
    return home, model, standin


def cached_session(op, model, heartbeat_interval_s=1):
    sess = op.engine.accept(timeout=60)
    sess.handshake(heartbeat_interval_s=heartbeat_interval_s)
    sess.hint(model)
    sess.wait_cached(model.model_hash, timeout=60)
    return sess


@scenario("bench_refusals_busy_and_preemption", timeout=240)
def refusals_busy_and_preemption(op):
    """Every refusal before the acceptance with its code and nothing written;
    an accepted benchmark declines job offers as busy; a user pause stops it
    with decline 4; with benchmark_now a user pause still admits one, the
    battery and heat do not; the session's end stops a running one."""
    sysc = FakeSysClass()
    sysc.power_supply("AC", "Mains", online=1)
    sysc.power_supply("BAT0", "Battery", capacity=90)
    sysc.hwmon("hwmon0", {1: 50.0})
    with tempfile.TemporaryDirectory() as d:
        home, model, standin = setup(op, d)
        absent = op.publish_model("m-absent", {"model.safetensors": b"y" * 10}, serve=False)
        big = b"\0" * (64 * 1024 * 1024 + 1)
        op.engine.serve_file("/bench/big", big)
        op.engine.serve_file("/bench/not-json", b"not a batch")
        origin = op.engine.origin()
        dev = home.device_id
        with Agent(home, runner=standin.path, op=op,
                   env={"QUOR_TEST_BENCH_MODEL_WAIT_S": str(MODEL_WAIT_S)}) as agent:
            # Pings 5 s apart (dead after 15 s): while the fake engine's
            # threads send the 64 MiB bundle on a loaded machine they may
            # answer no ping for more than the 3 s that 1 s pings allow.
            sess = cached_session(op, model, heartbeat_interval_s=5)
            heartbeat_state(sess, 1)

            def workload(m=model, bundle=BUNDLE, **kw):
                return op.new_workload(dev, m, bundle, **kw)

            def other_device():
                c, _ = workload()
                return c, mint.sign(dict(c, device_id="00000000-0000-4000-8000-000000000000"), "benchmark")

            # (name, workload maker, offer id or None for the workload's, URL,
            # reason). Each workload is minted just before its offer, so a
            # slow machine never offers one that has expired meanwhile.
            # The model wait of this build is MODEL_WAIT_S: an absent model
            # ends it, unless the workload expires first (minted with
            # EXPIRING_S to live, which starts before the wait and is shorter).
            cases = [
                ("another device", other_device, None, BUNDLE_PATH, 6),
                ("offer id differs", workload, "b-other", BUNDLE_PATH, 6),
                ("1199 s", lambda: workload(min_duration_s=1199), None, BUNDLE_PATH, 6),
                # A minute past its end: the agent's view of the engine's clock
                # may lag by a message's transit, so one just expired may not be.
                ("expired", lambda: workload(issued_at=op.clock() - 120_000, expires_at=op.clock() - 60_000),
                 None, BUNDLE_PATH, 6),
                ("bundle hash differs", lambda: workload(bundle=BUNDLE + b" "), None, BUNDLE_PATH, 6),
                ("bundle not a valid input", lambda: workload(bundle=b"not a batch"), None, "/bench/not-json", 6),
                ("bundle over 64 MiB", lambda: workload(bundle=big), None, "/bench/big", 6),
                ("bundle missing", workload, None, "/bench/missing", 6),
                ("file URL", workload, None, "file:///etc/passwd", 6),
                ("model not cached, workload expires",
                 lambda: workload(m=absent, lifetime_ms=EXPIRING_S * 1000), None, BUNDLE_PATH, 2),
                ("model not cached within the wait", lambda: workload(m=absent), None, BUNDLE_PATH, 2),
            ]
            for name, make, offer_id, url, reason in cases:
                c, w = make()
                got = answer(sess, offer_id or c["benchmark_id"], w, url)
                check(got == (False, reason), "%s: %r" % (name, got))
            check(len(op.engine.requests_for("/bench/missing")) == 2, "a failed fetch is tried twice")
            check(len(op.engine.requests_for("/bench/big")) == 1, "an oversized bundle is not fetched again")
            agent.wait_log("bundle larger than 67108864 bytes")
            status = agent.call("status")["status"]
            check(status.get("benchmark") is None, "a refusal wrote the status: %r" % status.get("benchmark"))
            check(standin.starts() == 0, "a refused benchmark ran the runner")

            # Paused by the user: 4 without benchmark_now.
            agent.call("benchmark.now", {"enabled": False})
            agent.call("pause", {"minutes": 60})
            heartbeat_state(sess, 6)
            c, w = workload()
            check(answer(sess, c["benchmark_id"], w, BUNDLE_PATH) == (False, 4), "user pause")
            agent.call("resume")
            heartbeat_state(sess, 1)

            # On battery 5, heat 3, with benchmark_now on.
            agent.call("benchmark.now", {"enabled": True})
            sysc.power_supply("AC", "Mains", online=0)
            heartbeat_state(sess, 4)
            c, w = workload()
            check(answer(sess, c["benchmark_id"], w, BUNDLE_PATH) == (False, 5), "on battery")
            sysc.power_supply("AC", "Mains", online=1)
            sysc.hwmon("hwmon0", {1: 95.0})
            heartbeat_state(sess, 3)
            c, w = workload()
            check(answer(sess, c["benchmark_id"], w, BUNDLE_PATH) == (False, 3), "heat")
            sysc.hwmon("hwmon0", {1: 50.0})
            heartbeat_state(sess, 1)

            # Accepted (absolute bundle URL); job offers are declined as busy;
            # a user pause kills the run and the engine gets decline 4.
            c, w = workload()
            got = answer(sess, c["benchmark_id"], w, origin + BUNDLE_PATH)
            check(got == (True, 0), "acceptance %r" % (got,))
            wait_for(lambda: standin.pid() is not None, 60, "the benchmark never started the runner")
            pid = standin.pid()
            wait_for(lambda: running_bench(agent), 60, "status not running")
            check(job_answer(sess, op.new_job(dev, model, b"{}")) == ("decline", 1), "job offer while benchmarking")
            agent.call("pause", {"minutes": 60})
            got = sess.expect("benchmark_decline", timeout=60)
            check((got.benchmark_id, bool(got.accepted), got.reason) == (c["benchmark_id"], False, 4),
                  "pre-empted benchmark answered %r" % got)
            wait_for(lambda: pid_gone(pid), 60, "the runner outlived the pause")
            b = agent.call("status")["status"]["benchmark"]
            check(b["state"] == "stopped" and b["benchmark_id"] == c["benchmark_id"], "status %r" % b)

            # With benchmark_now, a user pause admits the benchmark; the
            # session's end stops it.
            c, w = workload()
            check(answer(sess, c["benchmark_id"], w, BUNDLE_PATH) == (True, 0), "benchmark_now and a user pause")
            wait_for(lambda: standin.pid() not in (None, pid), 60, "no second runner")
            pid2 = standin.pid()
            wait_for(lambda: running_bench(agent), 60, "status not running")
            sess.goodbye(reason=1, reconnect_after_s=0)
            agent.wait_log("session ended: DoNotReconnect", timeout=60)
            wait_for(lambda: pid_gone(pid2), 60, "the runner outlived the session")
            wait_for(lambda: agent.call("status")["status"]["benchmark"]["state"] == "stopped", 60,
                     "status after the session's end")
            check(performance(home) == [], "measured performance written: %r" % performance(home))


@scenario("bench_full_run_report_and_receipt", timeout=1800)
def full_run_report_and_receipt(op):
    """A 1,200 s workload against the stand-in answering 1,000 milli-units
    per run: acceptance, a report the engine verifies (20 contiguous
    segments, nonce, workload hash, hardware claims), units in every segment,
    the measurement stored, and received after the receipt."""
    with tempfile.TemporaryDirectory() as d:
        home, model, standin = setup(op, d, mode="ok", units_milli=1000, delay_s=0.5)
        with Agent(home, runner=standin.path, op=op) as agent:
            sess = cached_session(op, model, heartbeat_interval_s=30)
            claims, workload = op.new_workload(home.device_id, model, BUNDLE)
            # In the operator's time, which the device's segments follow: a
            # virtual machine paused and then set right moves both alike.
            started_ms = op.engine.clock()
            got = answer(sess, claims["benchmark_id"], workload, BUNDLE_PATH)
            check(got == (True, 0), "acceptance %r" % (got,))
            report = sess.expect("benchmark_report", timeout=1500)
            check(op.engine.clock() - started_ms >= 1_199_000, "report before the workload's duration")
            c = sess.verify_benchmark_report(claims, workload, report, bundle_path=BUNDLE_PATH)
            units = [s.get("units_device") for s in c["segments"]]
            check(all(u and u % 1000 == 0 for u in units), "segment units %r" % units)
            b = agent.call("status")["status"]["benchmark"]
            check(b["state"] == "sent" and b["segments"] == 20, "status %r" % b)
            # Stored without the session waiting for the disk: soon after the report.
            wait_for(lambda: performance(home), 60, "no measurement stored")
            perf = performance(home)
            check(len(perf) == 1 and perf[0]["benchmark_id"] == claims["benchmark_id"]
                  and perf[0]["model_id"] == model.model_id and not perf[0]["received"], "stored %r" % perf)
            m = perf[0]["measured"]
            check(m["unit"] == "token" and m["per_second"] > 0 and m["runs"] >= sum(units) // 1000
                  and m["backend"] == "standin", "measured %r" % m)
            sess.send("benchmark_receipt", benchmark_id=claims["benchmark_id"], status=1)
            wait_for(lambda: performance(home) and performance(home)[0]["received"], 60, "not received")
            wait_for(lambda: agent.call("status")["status"]["benchmark"]["state"] == "received", 60,
                     "status not received")
