"""The real quor-core's signed device actions against the fake operator, each
scenario in its own network namespace: `uninstall-cleanup --delete-data` with
each outcome (removed, refused, no answer), files left byte for byte."""

import os
import random
import re
import subprocess
import tempfile
import threading
import time

from quorharness import net
from quorharness.account import error_response
from quorharness.agent import AgentHome, find_binary
from quorharness.scenario import scenario
import quor_sign as qs


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def snapshot(d):
    out = {}
    for root, _, files in os.walk(d):
        for name in files:
            p = os.path.join(root, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, d)] = f.read()
    return out


def uninstall(home):
    env = dict(os.environ, QUOR_DATA_DIR=home.dir)
    return subprocess.run([find_binary("quor-core"), "uninstall-cleanup", "--delete-data"], env=env,
                          capture_output=True, text=True, timeout=120)


# A server that never answers ends the command through one of three equal 5 s
# limits: the overall one, the wait for the answer, or the HTTP client's own.
# Which one fires first is up to the scheduler; each line says the same.
NO_ANSWER = re.compile(r"the account server did not answer in time; remove this device on the website\n"
                       r"|could not remove this device from the account \((the account server did not answer "
                       r"in time|[^()]*timed out[^()]*)\); remove it on the website\n")


@scenario("uninstall_outcomes", timeout=120)
def uninstall_outcomes(op):
    """Removed (the control verifies under the registered key), refused with
    the account server's error, and a server that does not answer; files are
    never changed."""
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.register(op)
        before = snapshot(home.dir)

        r = uninstall(home)
        check((r.returncode, r.stdout, r.stderr) == (0, "this device was removed from the account\n", ""),
              "removed: %r" % (r,))
        check(len(op.account.controls) == 1, "controls %r" % op.account.controls)
        c = op.account.controls[0]
        check(c["action"] == "self_revoke" and c["device_id"] == home.device_id, "control %r" % c)
        check(len(c["nonce"]) == 16, "nonce %r" % c["nonce"])
        reqs = op.account.requests("POST", "/v1/devices/%s/control" % home.device_id)
        check(len(reqs) == 1, "requests %r" % reqs)
        check(snapshot(home.dir) == before, "files changed by a removal")

        path = "/v1/devices/%s/control" % home.device_id
        op.account.script("POST", path, error_response(403, "forbidden"))
        r = uninstall(home)
        check(r.stdout == "could not remove this device from the account (zelvo 403: forbidden); "
                         "remove it on the website\n", "refused: %r" % r.stdout)

        # The server holds the request until the command has ended: only the
        # command's own limits can end it.
        released = threading.Event()

        def hang(req):
            released.wait(300)
            return error_response(500, "late")
        op.account.script("POST", path, hang)
        try:
            r = uninstall(home)
        finally:
            released.set()
        check(r.returncode == 0, "status %r" % r.returncode)
        check(NO_ANSWER.fullmatch(r.stdout), "no answer: %r" % r.stdout)
        check(snapshot(home.dir) == before, "files changed")

        # A computer that was never registered asks nobody.
        bare = AgentHome(os.path.join(d, "bare"))
        bare.write_key()
        n = len(op.account.log)
        r = uninstall(bare)
        check(r.stdout == "this computer was not registered; nothing to remove from the account\n",
              "not registered: %r" % r.stdout)
        check(len(op.account.log) == n, "a request from an unregistered computer")


@scenario("uninstall_through_an_unresolvable_proxy", timeout=120)
def uninstall_through_an_unresolvable_proxy(op):
    """The account server is reached through a proxy whose name is still
    being looked up when the command's 5 s limits run out (the name server
    never answers; a lookup takes 20 s): the command ends within its limit
    with the no-answer line, files unchanged."""
    with tempfile.TemporaryDirectory() as d, net.DeafResolver(d, timeout_s=20):
        home = AgentHome(os.path.join(d, "home"))
        home.register(op)
        before = snapshot(home.dir)
        env = dict(os.environ, QUOR_DATA_DIR=home.dir, https_proxy="http://proxy.deaf.test:3128")
        started = time.monotonic()
        r = subprocess.run([find_binary("quor-core"), "uninstall-cleanup", "--delete-data"], env=env,
                           capture_output=True, text=True, timeout=120)
        took = time.monotonic() - started
        check(r.returncode == 0 and NO_ANSWER.fullmatch(r.stdout), "outcome %r" % (r,))
        check(took < 8, "the command took %.1f s against its 5 s limit" % took)
        check(not op.account.controls, "a control reached the account server")
        check(snapshot(home.dir) == before, "files changed")


def signed_in_and_registered(op, d):
    """A registered computer that is also signed in (a refresh token the
    account server knows, in the older unsealed form)."""
    import base64
    home = AgentHome(os.path.join(d, "home"))
    rt = op.account.issue_tokens()["refresh_token"]
    home.register(op, refresh_token_sealed=base64.b64encode(rt.encode()).decode())
    return home


@scenario("identity_repair", timeout=180)
def identity_repair(op):
    """A rotation the account server accepts (both signatures verified there),
    then one it refuses and one whose answer names another key: nothing
    changes for those, and no rotation key file is left."""
    from quorharness.account import json_response
    from quorharness.agent import Agent
    with tempfile.TemporaryDirectory() as d:
        home = signed_in_and_registered(op, d)
        old_id = home.key.device_key_id
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            new_id = agent.call("identity.repair")["device_key_id"]
            check(new_id != old_id and new_id.startswith("dk_") and len(new_id) == 46, "new id %r" % new_id)
            check(len(op.account.rotations) == 1, "rotations %r" % op.account.rotations)
            body = op.account.rotations[0]
            check(body["key_attestation"] == {"blob": None, "format": "none"}, "attestation %r" % body)
            check(home.read_state()["device_key_id"] == new_id, "state %r" % home.read_state())
            check(home.read_state()["tpm_key_name"] is None, "tpm_key_name")
            names = sorted(n for n in os.listdir(home.dir) if n.startswith("device-key"))
            check(names == ["device-key.sealed"], "key files %r" % names)
            check(agent.call("status")["device_id"] == home.device_id, "still registered")

            path = "/v1/devices/%s/key-rotations" % home.device_id
            key_file = open(home.path("device-key.sealed"), "rb").read()
            op.account.script("POST", path, error_response(409, "rotation_refused"))
            reply = agent.control("identity.repair")
            check(reply == {"id": reply["id"], "ok": False, "error": "zelvo 409: rotation_refused"}, "refused %r" % reply)
            op.account.script("POST", path, json_response(200, {"device_key_id": "dk_" + "A" * 43}))
            reply = agent.control("identity.repair")
            check(reply.get("error") == "zelvo registered a different key id", "other id %r" % reply)
            import base64
            op.account.script("POST", "/v1/devices/enrollment-challenges",
                              json_response(200, {"challenge_id": "0b6f3c1e-2d4a-4b5c-9e8f-1a2b3c4d5e6f",
                                                  "nonce": base64.b64encode(os.urandom(31)).decode(),
                                                  "expires_at": "2099-01-01T00:00:00Z", "tpm_activation": None}))
            reply = agent.control("identity.repair")
            check(reply.get("error") == "nonce must be 32 bytes", "short nonce %r" % reply)
            check(len(op.account.rotations) == 1, "a rotation was sent after a short nonce")
            names = sorted(n for n in os.listdir(home.dir) if n.startswith("device-key"))
            check(names == ["device-key.sealed"], "key files after refusals %r" % names)
            check(open(home.path("device-key.sealed"), "rb").read() == key_file, "key file changed")
            check(home.read_state()["device_key_id"] == new_id, "state changed")
            check(agent.call("status")["device_id"] == home.device_id, "registration lost")


@scenario("recovery_and_device_control", timeout=180)
def recovery_and_device_control(op):
    """recovery.prove and device.control verified by the account server;
    self_revoke leaves the computer signed out with a new key."""
    from quorharness.agent import Agent
    with tempfile.TemporaryDirectory() as d:
        home = signed_in_and_registered(op, d)
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            case = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7"
            challenge = bytes(range(32))
            got = agent.call("recovery.prove", {"code": case.upper() + " : " + challenge.hex().upper()})
            check(got == {"message": "Done. The recovery waits 72 hours, and payouts stay frozen for 7 days "
                                     "after it completes. If this wasn't you, cancel it on the web.",
                          "sent": True}, "recovery %r" % got)
            check(len(op.account.recovery_proofs) == 1, "proofs %r" % op.account.recovery_proofs)
            p = op.account.recovery_proofs[0]
            check(p["case_id"] == case and p["challenge"] == challenge, "proof %r" % p)
            reply = agent.control("recovery.prove", {"code": case})
            check(reply.get("error") == "enter the whole code shown on the web", "no separator %r" % reply)

            for action in ("pause", "pause", "resume"):
                got = agent.call("device.control", {"action": action, "confirm": "yes"})
                check(got == {"action": action, "done": True}, "control %r" % got)
            check([c["action"] for c in op.account.controls] == ["pause", "pause", "resume"], "controls")
            check(op.account.controls[0]["nonce"] != op.account.controls[1]["nonce"], "same nonce twice")
            for params, error in (({"action": "Pause"}, "unknown action Pause"),
                                  ({"action": "self_revoke"}, "removing this device needs confirmation"),
                                  ({"action": 5}, "action missing")):
                reply = agent.control("device.control", params)
                check(reply.get("error") == error, "%r: %r" % (params, reply))
            check(len(op.account.controls) == 3, "a refused parameter sent something")

            old_id = home.read_state()["device_key_id"]
            got = agent.call("device.control", {"action": "self_revoke", "confirm": "remove"})
            check(got == {"action": "self_revoke", "done": True}, "self_revoke %r" % got)
            status = agent.call("status")
            check(status["device_id"] is None and status["signed_in"] is False, "after removal %r" % status)
            check(status["status"]["connection"] == "not_signed_in", "connection %r" % status["status"])
            st = home.read_state()
            check(st["device_id"] is None and st["device_key_id"] is None, "state %r" % st)
            agent.wait_log("device removed: key and device-link token wiped", timeout=10)
            reply = agent.control("identity.repair")
            check(reply.get("error") == "this computer is not registered", "repair after removal %r" % reply)
            check(not os.path.exists(home.path("device-key.rotating.sealed")), "rotation key after removal")
            del old_id


def wait_state(agent, names, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = agent.call("signin.status")
        if state["state"] in names:
            return state
        time.sleep(0.2)
    raise AssertionError("sign-in state %r, waited for %r" % (state, names))


@scenario("signin_and_consent_through_control", timeout=180)
def signin_and_consent_through_control(op):
    """signin.start gives the pending state and the device-code flow
    completes; a refused consent blocks the registration, an accepted one
    runs it before the answer comes back."""
    from quorharness.agent import Agent, CONSENT_SHA256
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            pending = agent.call("signin.start")
            check(pending["state"] == "pending" and pending["user_code"], "pending %r" % pending)
            check(sorted(pending) == ["expires_at_ms", "state", "user_code", "verification_uri",
                                      "verification_uri_complete"], "members %r" % sorted(pending))
            op.account.approve(pending["user_code"])
            wait_state(agent, ("consent_required",))
            check(agent.call("status")["signed_in"] is True, "signed in")

            view = agent.call("hw_consent.set", {"accept": False, "text_sha256": CONSENT_SHA256})
            check(view["decision"] == "refused", "view %r" % view)
            state = agent.call("signin.status")
            check(state["state"] == "blocked" and state["code"] == "consent_refused", "refused %r" % state)
            check(not op.account.requests("POST", "/v1/devices"), "registered without consent")

            view = agent.call("hw_consent.set", {"accept": True, "text_sha256": CONSENT_SHA256})
            check(view["decision"] == "accepted", "view %r" % view)
            state = agent.call("signin.status")
            check(state == {"state": "done"}, "after consent %r" % state)
            status = agent.call("status")
            check(status["device_id"] is not None and status["hw_consent"] == "accepted", "status %r" % status)
            check(len(op.account.requests("POST", "/v1/devices")) == 1, "registrations")


@scenario("identity_repair_reconnects", timeout=180)
def identity_repair_reconnects(op):
    """After a rotation the running engine session ends and the agent comes
    back at once with a hello signed by the new key."""
    import base64
    from quorharness.agent import Agent
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        rt = op.account.issue_tokens()["refresh_token"]
        home.register(op, settings={"mode": "always_on"},
                      refresh_token_sealed=base64.b64encode(rt.encode()).decode())
        with Agent(home, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            first = sess.handshake(heartbeat_interval_s=1)
            check(first.device_key_id == home.key.device_key_id, "first hello %r" % first.device_key_id)
            new_id = agent.call("identity.repair")["device_key_id"]
            again = op.engine.accept(timeout=30)
            hello = again.handshake(heartbeat_interval_s=1)  # verified against the rotated key
            check(hello.device_key_id == new_id, "hello after rotation %r, want %r" % (hello.device_key_id, new_id))


@scenario("identity_repair_holds_signed_requests", timeout=180)
def repair_holds_signed_requests(op):
    """A device.control pause and a recovery.prove are sent from other threads
    the moment the account server has taken the new key of an identity.repair
    and holds its answer: both wait for the key change to end and are signed
    with the key the account server then holds, which verifies them. The
    answer is held 1 s, time enough for a request that does not wait to be
    signed with the old key and refused; one that waits passes whatever the
    timing."""
    from quorharness.agent import Agent
    case = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7"
    requests = {"device.control": {"action": "pause"},
                "recovery.prove": {"code": case + ":" + bytes(range(32)).hex()}}
    with tempfile.TemporaryDirectory() as d:
        home = signed_in_and_registered(op, d)
        replies, senders = {}, []
        with Agent(home, op=op) as agent:
            agent.wait_ready()

            def send(method, params):
                try:
                    replies[method] = agent.control(method, params, timeout=120)
                except (OSError, AssertionError, ValueError) as e:
                    replies[method] = {"ok": False, "error": repr(e)}

            def hook(stage, req):
                if stage != "rotated" or senders:
                    return None
                for method, params in requests.items():
                    senders.append(threading.Thread(target=send, args=(method, params), daemon=True))
                    senders[-1].start()
                time.sleep(1)  # the answer held back
                return None

            op.account.rotation_hook = hook
            try:
                new_id = agent.call("identity.repair", timeout=120)["device_key_id"]
            finally:
                op.account.rotation_hook = None
            for t in senders:
                t.join(150)
            check(len(senders) == 2, "the rotation never reached the account server")
            for method in requests:
                check(replies.get(method, {}).get("ok") is True,
                      "%s during the key change: %r\n%s" % (method, replies.get(method), agent.log_tail(12)))
            check(qs.device_key_id(op.devices[home.device_id]) == new_id, "the account holds another key")
            check(sorted(op.account.signed_by) == [("quor/device-control/v1", new_id), ("quor/recovery/v1", new_id)],
                  "verified under %r; the new key is %s" % (op.account.signed_by, new_id))
            check([c["action"] for c in op.account.controls] == ["pause"], "controls %r" % op.account.controls)
            check(len(op.account.recovery_proofs) == 1, "proofs %r" % op.account.recovery_proofs)


def key_files(home):
    return sorted(n for n in os.listdir(home.dir) if n.startswith("device-key"))


@scenario("identity_killed_mid_rotation_keeps_identity", timeout=600)
def killed_mid_rotation(op):
    """quor-core is killed at a random moment of an identity.repair whose
    answer comes slowly: as the request arrives (and the server then takes
    it, or loses it), while the server has taken the new key and not yet
    answered, or just after the answer. The next start asks the account which
    key it holds and ends on that key: the state, the key file and the
    account agree, and nothing is pending. 20 rounds; the kill moments come
    from the server's handling of the request."""
    from quorharness.agent import Agent, kill, kill_around_answer
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    slow_s = 0.3
    with tempfile.TemporaryDirectory() as d:
        for n in range(20):
            home = signed_in_and_registered(op, os.path.join(d, str(n)))
            moment = rng.choice(["on arrival", "on arrival, request lost", "during the slow answer",
                                 "just after the answer"])
            delay = rng.uniform(0, slow_s)
            current = {}

            def hook(stage, req, moment=moment, delay=delay, current=current):
                agent = current.get("agent")
                if agent is None or agent.stopping:
                    return None
                if stage == "received" and moment.startswith("on arrival"):
                    kill(agent)
                    return "lost" if moment.endswith("lost") else None
                if stage == "rotated":
                    kill_around_answer(agent, moment, delay, slow_s)
                return None

            op.account.rotation_hook = hook
            first = Agent(home, op=op)
            first.wait_ready()
            current["agent"] = first

            def repair(agent=first):
                try:
                    agent.control("identity.repair")
                except (OSError, AssertionError, ValueError):
                    pass  # killed before it answered
            threading.Thread(target=repair, daemon=True).start()
            first.proc.wait(180)
            check(first.stopping, "round %d (seed %d): quor-core ended by itself" % (n, seed))
            first.stop()
            current["agent"] = None

            def agreed():
                st = home.read_state()
                held = qs.device_key_id(op.devices[home.device_id])
                return (st["device_key_id"] == held and st.get("rotation_key_id") is None
                        and key_files(home) == ["device-key.sealed"])
            with Agent(home, op=op) as agent:
                agent.wait_ready()
                deadline = time.monotonic() + 120
                while not agreed() and time.monotonic() < deadline:
                    time.sleep(0.05)
                st = home.read_state()
                check(agreed(), "round %d (seed %d, killed %s): state key %r, pending %r, account %r, files %r\n%s"
                      % (n, seed, moment, st["device_key_id"], st.get("rotation_key_id"),
                         qs.device_key_id(op.devices[home.device_id]), key_files(home), agent.log_tail(12)))
                check(agent.call("status")["device_id"] == home.device_id, "round %d: registration lost" % n)
            print("round %d: killed %s; the account holds the %s key" % (
                n, moment, "old" if st["device_key_id"] == home.key.device_key_id else "new"))
        op.account.rotation_hook = None


@scenario("identity_repair_unanswered_keeps_its_key", timeout=180)
def repair_unanswered(op):
    """A rotation answered with a server failure may have been taken: its key
    file stays and the state names it as pending. While the account's device
    record names no key, the next repair refuses to start and deletes
    nothing; once the record says the account kept the old key, the pending
    change is dropped and the new repair goes through."""
    from quorharness.agent import Agent
    with tempfile.TemporaryDirectory() as d:
        home = signed_in_and_registered(op, d)
        old_id = home.key.device_key_id
        path = "/v1/devices/%s/key-rotations" % home.device_id
        with Agent(home, op=op) as agent:
            agent.wait_ready()
            op.account.script("POST", path, error_response(503, "unavailable"))
            reply = agent.control("identity.repair")
            check(reply.get("error") == "zelvo 503: unavailable", "unanswered %r" % reply)
            pending = home.read_state().get("rotation_key_id")
            check(pending and pending != old_id and home.read_state()["device_key_id"] == old_id,
                  "state %r" % home.read_state())
            check(key_files(home) == ["device-key.rotating.sealed", "device-key.sealed"], "files %r" % key_files(home))

            op.account.device_extra = {"device_key_id": None}
            reply = agent.control("identity.repair")
            check(reply.get("error") == "an earlier key change is not settled yet: "
                                        "the account's device record names no key", "unsettled %r" % reply)
            check(key_files(home) == ["device-key.rotating.sealed", "device-key.sealed"], "files %r" % key_files(home))
            check(home.read_state().get("rotation_key_id") == pending, "pending %r" % home.read_state())

            op.account.device_extra = {}
            new_id = agent.call("identity.repair")["device_key_id"]
            st = home.read_state()
            check(new_id not in (old_id, pending) and st["device_key_id"] == new_id, "state %r" % st)
            check(st.get("rotation_key_id") is None and key_files(home) == ["device-key.sealed"],
                  "left over %r %r" % (st.get("rotation_key_id"), key_files(home)))
            check(qs.device_key_id(op.devices[home.device_id]) == new_id, "account holds another key")
            check(len(op.account.rotations) == 1, "rotations %r" % op.account.rotations)


@scenario("identity_pending_rotation_settled_before_hello", timeout=180)
def pending_rotation_settled_before_hello(op):
    """quor-core was killed after the account server took a new key and
    before it was put in place: the next start asks the account which key it
    holds before it greets the engine, and its first hello is signed by the
    new key. The account's answer is held back for 10 s, long enough for an
    engine connection that did not wait for it to show."""
    import base64
    from quorharness.agent import Agent
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        rt = op.account.issue_tokens()["refresh_token"]
        new = qs.SigningKey.generate()
        home.register(op, settings={"mode": "always_on"}, rotation_key_id=new.device_key_id,
                      refresh_token_sealed=base64.b64encode(rt.encode()).decode())
        fd = os.open(home.path("device-key.rotating.sealed"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(new.to_pkcs8_der())
        op.devices[home.device_id] = new.public  # the account took the change

        asked, released = threading.Event(), threading.Event()

        def held(req):
            asked.set()
            released.wait(120)
            return op.account.default(req)
        op.account.script("GET", "/v1/devices/%s" % home.device_id, held)
        with Agent(home, op=op) as agent:
            check(asked.wait(60), "no question about the account's key\n%s" % agent.log_tail(12))
            try:
                early = op.engine.accept(timeout=10)
            except AssertionError:
                early = None  # no connection while the account's answer was held
            released.set()
            sess = early or op.engine.accept(timeout=60)
            sess.challenge()
            hello = sess.expect("hello", skip=())
            check(hello.device_key_id == new.device_key_id,
                  "first hello signed by %s, the account holds %s (%s)"
                  % (hello.device_key_id, new.device_key_id, "before" if early else "after"))
            sess.verify_hello(hello)
            st = home.read_state()
            check(st["device_key_id"] == new.device_key_id and st.get("rotation_key_id") is None
                  and key_files(home) == ["device-key.sealed"],
                  "state %r, files %r" % (st, key_files(home)))
