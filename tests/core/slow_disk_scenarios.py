"""quor-core on a disk that waits: the real quor-core with the library of
tests/core/slow_disk.cpp preloaded, which, while a flag file exists, holds
every change under the data folder's models/ or every flush for 8 s, against
the fake operator and the stand-in runner, each row in its own network
namespace. Only the work that needs the disk waits for it: an offer for a
cached model is answered at once, heartbeats keep their interval, the
session stays up, the job runs to its result, `status`, `settings.get` and
`wallets` are answered within 1 s, the model is still marked as used, and
what the agent was asked to keep (the settings) is kept, also by a stop that
comes during a slow flush."""

import base64
import json
import os
import signal
import subprocess
import tempfile
import threading
import time

from quorharness.agent import Agent, AgentHome, ControlCalls, find_binary
from quorharness.namespace import StandinRunner
from quorharness.scenario import scenario

HOLD_S = 8            # how long the disk holds each call it holds
HEARTBEAT_S = 2       # the Welcome's interval; the agent drops a link silent for 6 s
PROMPT_S = 1.0        # an answer to an offer, a control call
SETTINGS = {"mode": "always_on", "temp_cap_c": 85, "idle_minutes": 17}
NEWEST = dict(SETTINGS, idle_minutes=23)
CALLED = ("status", "settings.get", "wallets")   # each by a control client of its own
BATCH = json.dumps({"inputs": ["a disk that waits", "and a job beside it"]}).encode()


def check(cond, text):
    if not cond:
        raise AssertionError(text)


class SlowDisk:
    """The preloaded library seen from the scenario: the environment that
    loads it into quor-core, its flag and its record of the calls it held
    ("<monotonic ms> <pid> <thread id> begin|end <call> <path>" per line)."""

    def __init__(self, d, models=None, flushes=False):
        self.flag = os.path.join(d, "slow-disk.flag")
        self.record = os.path.join(d, "slow-disk.log")
        lib = find_binary("libslow_disk.so")
        check(lib is not None, "libslow_disk.so not built")
        self.env = {"LD_PRELOAD": lib, "QUOR_TEST_SLOW_DISK_FLAG": self.flag,
                    "QUOR_TEST_SLOW_DISK_LOG": self.record, "QUOR_TEST_SLOW_DISK_MS": str(HOLD_S * 1000)}
        if models is not None:
            self.env["QUOR_TEST_SLOW_DISK_DIR"] = os.path.realpath(models)
        if flushes:
            self.env["QUOR_TEST_SLOW_DISK_FSYNC"] = "1"

    def hold(self):
        """From now on the disk holds; returns the moment (monotonic s)."""
        with open(self.flag, "w"):
            pass
        return time.monotonic()

    def release(self):
        """Calls held already finish their wait; later ones go through."""
        if os.path.exists(self.flag):
            os.unlink(self.flag)

    def holds(self):
        """Every wait begun so far: (monotonic s, pid, thread id, call, path)."""
        try:
            with open(self.record) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            ms, pid, tid, what, call, path = line.split(" ", 5)
            if what == "begin":
                out.append((int(ms) / 1000, int(pid), int(tid), call, path))
        return out

    def wait_hold(self, call, prefix, since, timeout=30):
        """Waits until quor-core is held in `call` on a file whose name
        begins with `prefix`, by a wait begun after `since`."""
        deadline = time.monotonic() + timeout
        while not any(t >= since and c == call and os.path.basename(p).startswith(prefix)
                      for t, _, _, c, p in self.holds()):
            check(time.monotonic() < deadline, "no %s of %s* held within %d s" % (call, prefix, timeout))
            time.sleep(0.02)

    def summary(self, since, origin):
        """The waits begun after `since`: when (seconds after `origin`), on
        which thread, in which call, on which path."""
        return ", ".join("%+.1f s thread %d %s %s" % (t - origin, tid, call, os.path.basename(path))
                         for t, _, tid, call, path in self.holds() if t >= since) or "none"


class Call(threading.Thread):
    """One control call on a thread of its own; after join(): `took`
    (seconds) and `error` (None when the call succeeded)."""

    def __init__(self, agent, method, params):
        super().__init__(daemon=True, name="control-" + method)
        self.agent, self.method, self.params = agent, method, params
        self.took = None
        self.error = "no answer"
        self.start()

    def run(self):
        started = time.monotonic()
        try:
            self.agent.call(self.method, self.params, timeout=120)
            self.error = None
        except (OSError, ValueError, AssertionError) as e:
            self.error = str(e) or type(e).__name__
        self.took = time.monotonic() - started


def next_for(sess, job, kinds, timeout):
    """The agent's next frame of one of `kinds` for job: (kind, arrival
    time, body); ("connection ended", when it was seen, None) when the
    connection ended first; ("nothing", None, None) after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            r = sess.recv(max(0.0, deadline - time.monotonic()))
        except AssertionError:
            return "nothing", None, None
        if r is None:
            return "connection ended", time.monotonic(), None
        if r.kind in kinds and r.body.job_id == job.job_id:
            return r.kind, r.time, r.body


def mtime(path):
    return os.stat(path).st_mtime_ns / 1e9


def stored_idle_minutes(home):
    return home.read_state().get("settings", {}).get("idle_minutes")


def eventually(cond, timeout=60):
    """Whether cond() holds within timeout seconds (asked every 100 ms)."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class Findings:
    """What a row measured, and which of it breaks the rules."""

    def __init__(self):
        self.measured, self.problems = [], []

    def saw(self, text, bad=False):
        self.measured.append(text)
        if bad:
            self.problems.append(text)


def offer_on_the_held_disk(op, sess, home, model, found):
    """An offer for the cached model: answered at once, and the job runs to
    its result. Returns when the offer was sent (monotonic, wall clock)."""
    job = op.new_job(home.device_id, model, BATCH)
    offered, offered_wall = time.monotonic(), time.time()
    sess.offer(job)
    answer, answered_at, _ = next_for(sess, job, ("accept", "decline"), timeout=30)
    after = "" if answered_at is None else " %.1f s after the offer" % (answered_at - offered)
    found.saw("offer: %s%s" % (answer, after), bad=answer != "accept" or answered_at - offered > PROMPT_S)
    if answer == "accept":
        sess.grant(job)
        end, ended_at, body = next_for(sess, job, ("job_result", "abandon"), timeout=90)
        found.saw("job: %s %.1f s after the offer" % (end, (ended_at or time.monotonic()) - offered),
                  bad=end != "job_result")
        if end == "job_result":
            sess.verify_result(job, body)
    return offered, offered_wall


def session_and_calls_kept(op, sess, took, found):
    """The session stayed up with its heartbeats, and every control call
    was answered promptly."""
    gap = max(sess.check_heartbeat_cadence(HEARTBEAT_S))   # a long gap is a violation too
    found.saw("longest heartbeat gap %.1f s" % gap, bad=gap > HEARTBEAT_S + 1)
    connections = len(op.engine.upgrades)
    if sess.ended.is_set() or connections != 1:
        found.saw("the session ended (%d connection(s))" % connections, bad=True)
    for method, times in took.items():
        slowest = max(times, default=0)
        found.saw("%s: %d calls, slowest %.2f s" % (method, len(times), slowest),
                  bad=len(times) < 20 or slowest > PROMPT_S)


def slow_disk_row(op, stopped_models):
    """One row: with stopped_models every change under models/ waits,
    otherwise every flush does. A model is cached and has run a job before
    the disk waits; then, while it waits, the engine offers another job for
    it (and, with slow flushes, a `settings.set` is in its save's flush)
    while a control client of its own calls each of `status`,
    `settings.get` and `wallets` every 100 ms."""
    found = Findings()
    with tempfile.TemporaryDirectory() as d:
        rt = op.account.issue_tokens()["refresh_token"]
        home = AgentHome(os.path.join(d, "home"))
        home.register(op, settings={"mode": "always_on"},
                      refresh_token_sealed=base64.b64encode(rt.encode()).decode())
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        disk = SlowDisk(d, models=home.path("models") if stopped_models else None, flushes=not stopped_models)
        with Agent(home, runner=standin.path, env=disk.env, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=HEARTBEAT_S)
            sess.hint(model)
            sess.wait_cached(model.model_hash, timeout=120)
            job = op.new_job(home.device_id, model, BATCH)
            sess.offer(job)
            sess.expect("accept", timeout=60)
            sess.grant(job)
            sess.verify_result(job, sess.expect("job_result", timeout=60))
            agent.call("wallets")  # the access token is fresh before the disk waits
            manifest = home.path(os.path.join("models", model.model_hash.hex(), "manifest.cose"))
            long_ago = time.time() - 3600
            os.utime(manifest, (long_ago, long_ago))
            standin.set_mode("report")

            held_at = disk.hold()
            calls = {m: ControlCalls(agent, m) for m in CALLED}
            setter = None
            try:
                if not stopped_models:
                    setter = Call(agent, "settings.set", SETTINGS)
                    disk.wait_hold("fsync", "state.json", held_at)   # a state save in its flush
                offered, offered_wall = offer_on_the_held_disk(op, sess, home, model, found)
                # The calls go on at least as long as the disk holds a call begun at the offer.
                time.sleep(max(0.0, offered + HOLD_S + 2 - time.monotonic()))
                if setter is not None:
                    setter.join(60)
            finally:
                took = {m: c.stop() for m, c in calls.items()}
                disk.release()
            held = disk.summary(since=held_at, origin=offered)

            session_and_calls_kept(op, sess, took, found)
            # A mark of use may land later (file times are coarse: a second's
            # slack, against a mark an hour old), but it lands.
            marked = eventually(lambda: mtime(manifest) >= offered_wall - 1)
            found.saw("the model %s marked as used" % ("was" if marked else "was not"), bad=not marked)
            if setter is not None:
                kept = eventually(lambda: stored_idle_minutes(home) == SETTINGS["idle_minutes"])
                found.saw("settings.set: %s after %.1f s, idle_minutes %s in state.json"
                          % (setter.error or "answered", setter.took or 0, stored_idle_minutes(home)),
                          bad=setter.error is not None or not kept)
            # The runner starts with a cleared environment: the disk it meets is the real one.
            report = standin.report()
            check(report is None or "LD_PRELOAD" not in report["env"], "the runner got %r" % (report,))
            check({pid for _, pid, _, _, _ in disk.holds()} <= {agent.proc.pid}, "another process held")
            if not stopped_models:
                stop_during_a_slow_flush(agent, home, disk, found)
        print("measured: %s\nheld while the disk waited (from the offer): %s" % ("; ".join(found.measured), held))
        check(not found.problems, "; ".join(found.problems))


def stop_during_a_slow_flush(agent, home, disk, found):
    """SIGTERM while a `settings.set` is in its save's flush: quor-core ends
    with status 0, and state.json holds the settings set last."""
    held_at = disk.hold()
    try:
        setter = Call(agent, "settings.set", NEWEST)
        disk.wait_hold("fsync", "state.json", held_at)
        agent.stopping = True
        agent.proc.send_signal(signal.SIGTERM)
        stopping = time.monotonic()
        try:
            status = agent.proc.wait(90)
        except subprocess.TimeoutExpired:
            agent.proc.kill()
            status = "still running after 90 s"
        stopped_s = time.monotonic() - stopping
    finally:
        disk.release()
    setter.join(60)
    stored = stored_idle_minutes(home)
    found.saw("stopped during a slow flush: status %s after %.1f s, idle_minutes %s in state.json (%s set last); "
              "held from the signal: %s" % (status, stopped_s, stored, NEWEST["idle_minutes"],
                                            disk.summary(since=held_at, origin=stopping)),
              bad=status != 0 or stored != NEWEST["idle_minutes"])


@scenario("slow_disk_stopped_models_disk", timeout=240)
def stopped_models_disk(op):
    """Every change under models/ (the mark of use among them) waits 8 s."""
    slow_disk_row(op, stopped_models=True)


@scenario("slow_disk_slow_flushes", timeout=240)
def slow_flushes(op):
    """Every fsync waits 8 s: a state save's flush among them; then a stop
    during one."""
    slow_disk_row(op, stopped_models=False)
