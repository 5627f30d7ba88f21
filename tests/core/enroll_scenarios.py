"""Registration with the real quor-core against the fake operator, each
scenario in its own network namespace. The fake account server checks every
request on its own (the COSE objects under the submitted key, the hardware
report bound to the challenge, the body's keys and order, Idempotency-Keys)."""

import os
import random
import stat
import tempfile
import threading
import time

from quorharness import account
from quorharness.agent import Agent, AgentHome, kill, kill_around_answer
from quorharness.scenario import scenario
import quor_sign as qs


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def wait_for(pred, timeout, text, agent=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(text + ("\n" + agent.log_text()[-3000:] if agent else ""))


def enroll_requests(op):
    return [e["method"] + " " + e["path"] for e in op.account.log
            if e["path"].startswith("/v1/devices") or e["path"] == "/oauth2/token"]


@scenario("enroll_resume_registers_at_start", timeout=120)
def resume_registers_at_start(op):
    """Signed in with consent but not registered: the agent registers at start
    without a request from the window, stores the identity and connects."""
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.sign_in(op, settings={"mode": "always_on"})
        with Agent(home, op=op) as agent:
            agent.wait_log("signed in but not registered: resuming enrollment", timeout=30)
            wait_for(lambda: home.read_state().get("device_id"), 30, "no device id stored", agent)
            sess = op.engine.accept(timeout=60)
            hello = sess.handshake(heartbeat_interval_s=5)
            st = home.read_state()
            check(hello.device_id == st["device_id"], "hello %r, state %r" % (hello.device_id, st))
        check(enroll_requests(op) == ["POST /oauth2/token", "GET /v1/devices",
                                      "POST /v1/devices/enrollment-challenges", "POST /v1/devices"],
              "requests %r" % enroll_requests(op))
        check(len(op.account.registrations) == 1, "registrations %r" % op.account.registrations)
        check(st["device_key_id"] == home.key.device_key_id, "key id %r" % st)
        check(st["trust_ceiling"] == "standard" and st["software_key"] is True, "state %r" % st)
        check(st.get("hw_report_last_sent_ms") and st.get("hw_report_last_attempt_ms") is None, "report %r" % st)
        check(st["refresh_token_sealed"].startswith("sealed1:"), "the rotated refresh token is sealed")
        check(st.get("enroll_stop") is None, "stop code %r" % st.get("enroll_stop"))
        mode = stat.S_IMODE(os.stat(home.path("state.json")).st_mode)
        check(mode == 0o600, "state.json mode %o" % mode)


@scenario("enroll_refusal_persists_across_restart", timeout=120)
def refusal_persists(op):
    """A device_limit refusal is stored as the stop code; the next start shows
    it again and sends nothing."""
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.sign_in(op)
        op.account.script("POST", "/v1/devices", account.error_response(409, "device_limit", {"max": 3}))
        with Agent(home, op=op) as agent:
            wait_for(lambda: home.read_state().get("enroll_stop") == "device_limit", 30,
                     "no stop code stored", agent)
            agent.wait_log("enrollment failed: zelvo 409: device_limit", timeout=10)
        st = home.read_state()
        check(st.get("device_id") is None, "registered after a refusal: %r" % st)
        sent = len(op.account.log)
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            time.sleep(1.5)
        check(len(op.account.log) == sent, "requests after the restart: %r" % op.account.log[sent:])


@scenario("enroll_quiet_starts", timeout=120)
def quiet_starts(op):
    """No request at start: without consent, after a cancel, and when the key
    changed since the registration."""
    with tempfile.TemporaryDirectory() as d:
        no_consent = AgentHome(os.path.join(d, "no-consent"))
        no_consent.sign_in(op, consent=False)
        cancelled = AgentHome(os.path.join(d, "cancelled"))
        cancelled.sign_in(op, enroll_stop="cancelled")
        changed = AgentHome(os.path.join(d, "changed"))
        changed.sign_in(op, device_id="3b0c2d7e-5a1f-4c8e-9d2b-6f7a8e9c0d1e",
                        device_key_id="dk_" + "A" * 43)
        for home in (no_consent, cancelled, changed):
            sent = len(op.account.log)
            with Agent(home, op=op) as agent:
                agent.wait_ready()
                time.sleep(1.5)
            check(len(op.account.log) == sent,
                  "%s: requests %r" % (home.dir, [e["path"] for e in op.account.log[sent:]]))
        check(no_consent.read_state().get("device_id") is None, "registered without consent")


@scenario("enroll_killed_mid_registration_registers_once", timeout=600)
def killed_mid_registration(op):
    """quor-core is killed at a random moment between the account server
    taking its registration and the identity being stored (the server answers
    slowly); the next start finishes the same registration: one device at the
    account server, and the agent holds its id. 20 rounds; kill moments come
    from the server's handling of the request."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    slow_s = 0.3
    with tempfile.TemporaryDirectory() as d:
        for n in range(20):
            home = AgentHome(os.path.join(d, "home%d" % n))
            home.sign_in(op)
            moment = rng.choice(["on arrival", "during the slow answer", "just after the answer"])
            delay = rng.uniform(0, slow_s)
            current = {"first": True, "started": threading.Event()}
            made = len(op.account.registrations)
            sent = len(op.account.log)

            def hook(stage, req, moment=moment, delay=delay, current=current):
                if not current["first"]:
                    return  # the restarted agent's request
                # on a loaded machine the request can come before Agent() has returned
                current["started"].wait(120)
                agent = current.get("agent")
                if agent is None or agent.stopping:
                    return  # already killed
                if stage == "received" and moment == "on arrival":
                    kill(agent)
                elif stage == "registered":
                    kill_around_answer(agent, moment, delay, slow_s)

            op.account.registration_hook = hook
            first = Agent(home, op=op)
            current["agent"] = first
            current["started"].set()
            first.proc.wait(180)
            check(first.stopping, "round %d (seed %d): quor-core ended by itself" % (n, seed))
            first.stop()
            current["first"] = False
            with Agent(home, op=op) as agent:
                wait_for(lambda: home.read_state().get("device_id"), 120,
                         "round %d (seed %d, killed %s): no device id stored" % (n, seed, moment), agent)
            st = home.read_state()
            mine = [did for did, public in op.devices.items()
                    if qs.device_key_id(public) == home.key.device_key_id]
            check(len(op.account.registrations) == made + 1 and mine == [st["device_id"]],
                  "round %d (seed %d, killed %s): %d registrations, devices %r, state %r"
                  % (n, seed, moment, len(op.account.registrations) - made, mine, st.get("device_id")))
            check(st.get("enroll_idempotency_key") is None, "round %d: key left in the state" % n)
            replayed = sum(1 for e in op.account.log[sent:] if e.get("replayed"))
            print("round %d: killed %s; the restart %s" % (
                n, moment, "got the first answer again" if replayed else "found the identity stored"))
        op.account.registration_hook = None
