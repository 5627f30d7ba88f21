"""quor-core on a disk that waits: the real quor-core with the library of
tests/core/slow_disk.cpp preloaded, which, while a flag file exists, holds
every change under the data folder's models/ or every flush for 8 s, against
the fake operator and the stand-in runner, each row in its own network
namespace. Only the work that needs the disk waits for it: an offer for a
cached model is answered at once, heartbeats keep their interval, the
session stays up, the job runs to its result, `status`, `settings.get` and
`wallets` are answered within 1 s, the model is still marked as used, and
what the agent was asked to keep (the settings) is kept, also by a stop that
comes during a slow flush. A bundle the runner refuses leaves the cache at
once, and only its own job waits while its folder is deleted. The same
holds when the process sees two processors (two runtime workers) and two
saves or two downloads wait for the disk at once. A stop waits for
state.json alone, never for a mark of use, and says so in the log when the
disk holds its save. The cache's rebuild at a reconnect leaves the
deletions and downloads under way to themselves: what the engine is told
is cached is always a complete folder."""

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
DELETING = ("unlink", "unlinkat", "remove", "rmdir")   # the calls that delete a folder's entries
MARKING = ("open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
           "futimens")                                 # the calls of a mark of use


def check(cond, text):
    if not cond:
        raise AssertionError(text)


class SlowDisk:
    """The preloaded library seen from the scenario: the environment that
    loads it into quor-core, its flag and its record of the calls it held
    ("<monotonic ms> <pid> <thread id> begin|end <call> <path>" per line)."""

    def __init__(self, d, models=None, flushes=False, cpus=None, calls=None):
        """cpus: the processors quor-core sees; calls: the only calls held
        (names or their beginnings, "rename" say)."""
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
        if cpus is not None:
            self.env["QUOR_TEST_SLOW_DISK_CPUS"] = str(cpus)
        if calls is not None:
            self.env["QUOR_TEST_SLOW_DISK_CALLS"] = ",".join(calls)

    def hold(self):
        """From now on the disk holds; returns the moment (monotonic s) in
        the library's terms: taken before the flag exists, and a millisecond
        early, since the library stamps whole milliseconds, cut down. A call
        held at once is thus never stamped before it."""
        since = time.monotonic() - 0.001
        with open(self.flag, "w"):
            pass
        return since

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

    def wait_hold(self, calls, prefix, since, folder=None, timeout=30):
        """Waits until quor-core is held in one of `calls` on a file whose
        name begins with `prefix` (in `folder` or the folder itself, when
        given), by a wait begun after `since`; returns when that wait began
        (monotonic s)."""
        folder = folder and os.path.realpath(folder)
        deadline = time.monotonic() + timeout
        while True:
            for t, _, _, c, p in self.holds():
                if t >= since and c in calls and os.path.basename(p).startswith(prefix) and \
                        (folder is None or p == folder or os.path.dirname(p) == folder):
                    return t
            check(time.monotonic() < deadline, "no %s of %s* held within %d s" % ("/".join(calls), prefix, timeout))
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
    """The agent's frame of one of `kinds` for job, also one that came
    while another job's frame was awaited: (kind, arrival time, body);
    ("connection ended", when it was seen, None) when the connection ended
    first; ("nothing", None, None) after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        ended = sess.ended.is_set()   # before the look: a frame that came first is found
        for r in list(sess.received):
            if r.kind in kinds and r.body.job_id == job.job_id:
                return r.kind, r.time, r.body
        if ended:
            return "connection ended", time.monotonic(), None
        if time.monotonic() > deadline:
            return "nothing", None, None
        time.sleep(0.02)


def registered_home(op, d):
    """A registered device's data folder, its settings "always_on"."""
    rt = op.account.issue_tokens()["refresh_token"]
    home = AgentHome(os.path.join(d, "home"))
    home.register(op, settings={"mode": "always_on"},
                  refresh_token_sealed=base64.b64encode(rt.encode()).decode())
    return home


def session_with_cached(op, models):
    """The agent's session, once a heartbeat lists every one of models as
    cached (each hinted first)."""
    sess = op.engine.accept(timeout=60)
    sess.handshake(heartbeat_interval_s=HEARTBEAT_S)
    for model in models:
        sess.hint(model)
    wanted = {model.model_hash for model in models}
    deadline = time.monotonic() + 120
    while True:
        hb = sess.expect("heartbeat", timeout=max(0.0, deadline - time.monotonic()), skip=())
        if wanted <= {m.model_hash for m in hb.cached_models}:
            return sess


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


def offer_and_run(op, sess, home, model, found):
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


def session_and_calls_kept(op, sess, took, found, connections=1):
    """The session stayed up with its heartbeats (the agent's `connections`
    so far), and every control call was answered promptly."""
    gap = max(sess.check_heartbeat_cadence(HEARTBEAT_S))   # a long gap is a violation too
    found.saw("longest heartbeat gap %.1f s" % gap, bad=gap > HEARTBEAT_S + 1)
    made = len(op.engine.upgrades)
    if sess.ended.is_set() or made != connections:
        found.saw("the session ended (%d connection(s))" % made, bad=True)
    calls_kept(took, found)


def calls_kept(took, found):
    """Every control call was answered promptly."""
    for method, times in took.items():
        slowest = max(times, default=0)
        found.saw("%s: %d calls, slowest %.2f s" % (method, len(times), slowest),
                  bad=len(times) < 20 or slowest > PROMPT_S)


def complete_folders(home, models):
    """The hashes of the models whose folder holds their signed manifest and
    every file as published, nothing missing or cut short."""
    out = set()
    for model in models:
        folder = home.path(os.path.join("models", model.model_hash.hex()))
        try:
            with open(os.path.join(folder, "manifest.cose"), "rb") as f:
                whole = f.read() == model.manifest
            for name, data in model.files.items():
                with open(os.path.join(folder, name), "rb") as f:
                    whole = whole and f.read() == data
        except OSError:
            whole = False
        if whole:
            out.add(model.model_hash)
    return out


def listed(message):
    """The model hashes a hello or heartbeat lists as cached."""
    return {m.model_hash for m in message.cached_models}


def names(models, hashes):
    return sorted(m.model_id for m in models if m.model_hash in hashes)


def slow_disk_row(op, stopped_models):
    """One row: with stopped_models every change under models/ waits,
    otherwise every flush does. A model is cached and has run a job before
    the disk waits; then, while it waits, the engine offers another job for
    it (and, with slow flushes, a `settings.set` is in its save's flush)
    while a control client of its own calls each of `status`,
    `settings.get` and `wallets` every 100 ms."""
    found = Findings()
    with tempfile.TemporaryDirectory() as d:
        home = registered_home(op, d)
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        disk = SlowDisk(d, models=home.path("models") if stopped_models else None, flushes=not stopped_models)
        with Agent(home, runner=standin.path, env=disk.env, op=op) as agent:
            sess = session_with_cached(op, [model])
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
                    disk.wait_hold(("fsync",), "state.json", held_at)   # a state save in its flush
                offered, offered_wall = offer_and_run(op, sess, home, model, found)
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


def stop(agent, limit_s):
    """SIGTERM to quor-core: (its exit status, or a text when it was still
    running after limit_s and was killed; when the signal was sent, monotonic
    s; how long the stop took)."""
    agent.stopping = True
    agent.proc.send_signal(signal.SIGTERM)
    stopping = time.monotonic()
    try:
        status = agent.proc.wait(limit_s)
    except subprocess.TimeoutExpired:
        agent.proc.kill()
        status = "still running after %d s" % limit_s
    return status, stopping, time.monotonic() - stopping


WAITING_LINE = "stopping on SIGTERM: waiting for the disk to save the state"
STOPPED_LINE = "stopping on SIGTERM; worked time saved"


def stop_during_a_slow_flush(agent, home, disk, found):
    """SIGTERM while a `settings.set` is in its save's flush: quor-core ends
    with status 0, state.json holds the settings set last, and the log says
    once that the stop waits for the disk."""
    held_at = disk.hold()
    try:
        setter = Call(agent, "settings.set", NEWEST)
        disk.wait_hold(("fsync",), "state.json", held_at)
        status, stopping, stopped_s = stop(agent, 90)
    finally:
        disk.release()
    setter.join(60)
    stored = stored_idle_minutes(home)
    found.saw("stopped during a slow flush: status %s after %.1f s, idle_minutes %s in state.json (%s set last); "
              "held from the signal: %s" % (status, stopped_s, stored, NEWEST["idle_minutes"],
                                            disk.summary(since=held_at, origin=stopping)),
              bad=status != 0 or stored != NEWEST["idle_minutes"])
    log = agent.log_text()
    said = log.count(WAITING_LINE)
    found.saw("the log said %d time(s) that the stop waits for the disk" % said, bad=said != 1)
    found.saw("the stop line %s" % ("was logged" if STOPPED_LINE in log else "is missing"),
              bad=STOPPED_LINE not in log)


@scenario("slow_disk_stopped_models_disk", timeout=240)
def stopped_models_disk(op):
    """Every change under models/ (the mark of use among them) waits 8 s."""
    slow_disk_row(op, stopped_models=True)


@scenario("slow_disk_slow_flushes", timeout=240)
def slow_flushes(op):
    """Every fsync waits 8 s: a state save's flush among them; then a stop
    during one."""
    slow_disk_row(op, stopped_models=False)


def refused_bundle_row(op):
    """Every change under models/ waits from the moment a job's offer is
    accepted (an offer on a stopped disk is the first row's), and the
    runner refuses the job's bundle: the agent takes the model out of its
    cache and deletes its folder, which waits for the disk. Meanwhile an
    offer for another cached model is answered at once, heartbeats keep
    their interval, the session stays up, and `status`, `settings.get` and
    `wallets` are answered within 1 s; the job is abandoned as failed
    (reason 3), the folder is gone once the disk goes on, and the next
    offer for the other model is accepted at once and its job runs."""
    found = Findings()
    with tempfile.TemporaryDirectory() as d:
        home = registered_home(op, d)
        refused = op.publish_model("m-refused", {"model.safetensors": os.urandom(1000)})
        other = op.publish_model("m-other", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        disk = SlowDisk(d, models=home.path("models"))
        folder = home.path(os.path.join("models", refused.model_hash.hex()))
        with Agent(home, runner=standin.path, env=disk.env, op=op) as agent:
            sess = session_with_cached(op, [refused, other])
            agent.call("wallets")  # the access token is fresh before the disk waits
            standin.set_mode("fail", code="bundle_invalid", message="stand-in refusal")
            job = op.new_job(home.device_id, refused, BATCH)
            sess.offer(job)
            sess.expect("accept", timeout=60)

            held_at = disk.hold()
            calls = {m: ControlCalls(agent, m) for m in CALLED}
            try:
                sess.grant(job)
                deleting = disk.wait_hold(DELETING, "", held_at, folder=folder, timeout=60)
                # The call held now holds the deletion HOLD_S from its start,
                # and so does every later one until the disk goes on. The
                # offer comes once the deletion has outlasted a heartbeat's
                # interval: whatever a heartbeat would wait for, it waits for.
                time.sleep(max(0.0, deleting + HEARTBEAT_S + 1 - time.monotonic()))
                beside = op.new_job(home.device_id, other, BATCH)
                offered = time.monotonic()
                sess.offer(beside)
                answer, answered_at, _ = next_for(sess, beside, ("accept", "decline"), timeout=30)
                disk.release()
                after = "" if answered_at is None else " %.1f s after the offer" % (answered_at - offered)
                found.saw("offer for another model during the deletion: %s%s" % (answer, after),
                          bad=answered_at is None or answered_at - offered > PROMPT_S)
                end, ended_at, body = next_for(sess, job, ("job_result", "abandon"), timeout=90)
                found.saw("refused job: %s%s %.1f s after the deletion began"
                          % (end, "" if body is None or end != "abandon" else " %d" % body.reason,
                             (ended_at or time.monotonic()) - deleting),
                          bad=end != "abandon" or body.reason != 3)
            finally:
                took = {m: c.stop() for m, c in calls.items()}
                disk.release()
            held = disk.summary(since=held_at, origin=deleting)

            session_and_calls_kept(op, sess, took, found)
            if agent.proc.poll() is not None:
                found.saw("quor-core ended with status %d" % agent.proc.returncode, bad=True)
            gone = eventually(lambda: not os.path.exists(folder))
            found.saw("the refused model's folder %s" % ("is gone" if gone else "is still there"), bad=not gone)
            if not sess.ended.is_set():
                standin.set_mode("ok")
                offer_and_run(op, sess, home, other, found)
        print("measured: %s\nheld while the disk waited (from the deletion): %s" % ("; ".join(found.measured), held))
        check(not found.problems, "; ".join(found.problems))


@scenario("slow_disk_refused_bundle", timeout=240)
def refused_bundle(op):
    """Every change under models/ waits 8 s while a refused bundle's folder
    is deleted."""
    refused_bundle_row(op)


def two_processors_row(op, saves):
    """quor-core sees two processors (two runtime workers). With `saves`,
    every flush waits and two `settings.set` wait for their saves at once;
    otherwise every change under models/ waits and two model hints start
    downloads onto it at once. Half a second later an offer for a cached
    model is answered at once and its job runs, heartbeats keep their
    interval, the session stays up, `status`, `settings.get` and `wallets`
    are answered within 1 s; once the disk goes on the saves are answered
    and kept (state.json ends as settings.get says) or the downloads end
    with whole folders that the heartbeats list."""
    found = Findings()
    with tempfile.TemporaryDirectory() as d:
        home = registered_home(op, d)
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        hinted = [op.publish_model("m-hinted-%d" % i, {"model.safetensors": os.urandom(1000),
                                                       "tok/vocab.txt": b"[PAD]\n"}) for i in (1, 2)]
        standin = StandinRunner(os.path.join(d, "runner"))
        disk = SlowDisk(d, models=None if saves else home.path("models"), flushes=saves, cpus=2)
        with Agent(home, runner=standin.path, env=disk.env, op=op) as agent:
            sess = session_with_cached(op, [model])
            agent.call("wallets")  # the access token is fresh before the disk waits
            held_at = disk.hold()
            calls = {m: ControlCalls(agent, m) for m in CALLED}
            setters = []
            try:
                if saves:
                    setters = [Call(agent, "settings.set", SETTINGS), Call(agent, "settings.set", NEWEST)]
                    disk.wait_hold(("fsync",), "state.json", held_at)
                else:
                    for m in hinted:
                        sess.hint(m)
                        disk.wait_hold(("mkdir", "mkdirat"), ".staging-" + m.model_hash.hex(), held_at)
                time.sleep(0.5)
                offered, _ = offer_and_run(op, sess, home, model, found)
                # The calls go on at least as long as the disk holds a call begun at the offer.
                time.sleep(max(0.0, offered + HOLD_S + 2 - time.monotonic()))
            finally:
                disk.release()
                for setter in setters:
                    setter.join(90)
                took = {m: c.stop() for m, c in calls.items()}
            held = disk.summary(since=held_at, origin=offered)
            session_and_calls_kept(op, sess, took, found)
            for setter in setters:
                found.saw("settings.set: %s after %.1f s" % (setter.error or "answered", setter.took or 0),
                          bad=setter.error is not None)
            if saves:
                final = agent.call("settings.get")["idle_minutes"]
                kept = eventually(lambda: stored_idle_minutes(home) == final)
                found.saw("state.json holds idle_minutes %s, settings.get %s" % (stored_idle_minutes(home), final),
                          bad=not kept)
            else:
                wanted = {m.model_hash for m in hinted}
                cached = eventually(lambda: any(r.kind == "heartbeat" and wanted <= listed(r.body)
                                                for r in list(sess.received)), timeout=120)
                found.saw("a heartbeat %s the downloaded models" % ("lists" if cached else "never listed"),
                          bad=not cached)
                whole = complete_folders(home, hinted)
                found.saw("downloaded whole: %s" % names(hinted, whole), bad=len(whole) != len(hinted))
        print("measured: %s\nheld while the disk waited (from the offer): %s" % ("; ".join(found.measured), held))
        check(not found.problems, "; ".join(found.problems))


@scenario("slow_disk_two_processors_two_saves", timeout=300)
def two_processors_two_saves(op):
    """Two processors; two `settings.set` wait for 8 s flushes at once."""
    two_processors_row(op, saves=True)


@scenario("slow_disk_two_processors_two_downloads", timeout=300)
def two_processors_two_downloads(op):
    """Two processors; two downloads wait for a stopped models disk at once."""
    two_processors_row(op, saves=False)


@scenario("slow_disk_stop_while_a_mark_waits", timeout=180)
def stop_while_a_mark_waits(op):
    """Every change under models/ waits 8 s; an offer for a cached model is
    accepted, and its mark of use waits for the disk when SIGTERM comes:
    quor-core ends within 3 s with status 0 and the stop line, state.json
    whole and holding what the agent was asked to keep."""
    found = Findings()
    with tempfile.TemporaryDirectory() as d:
        home = registered_home(op, d)
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        disk = SlowDisk(d, models=home.path("models"))
        with Agent(home, runner=standin.path, env=disk.env, op=op) as agent:
            sess = session_with_cached(op, [model])
            agent.call("settings.set", SETTINGS)
            held_at = disk.hold()
            try:
                job = op.new_job(home.device_id, model, BATCH)
                sess.offer(job)
                answer, _, _ = next_for(sess, job, ("accept", "decline"), timeout=30)
                found.saw("offer: %s" % answer, bad=answer != "accept")
                disk.wait_hold(MARKING, "manifest.cose", held_at)
                status, stopping, stopped_s = stop(agent, 60)
            finally:
                disk.release()
            found.saw("stopped while a mark waited: status %s after %.1f s; held from the signal: %s"
                      % (status, stopped_s, disk.summary(since=held_at, origin=stopping)),
                      bad=status != 0 or stopped_s > 3)
            log = agent.log_text()
            found.saw("the stop line %s" % ("was logged" if STOPPED_LINE in log else "is missing"),
                      bad=STOPPED_LINE not in log)
            try:
                state = home.read_state()
            except ValueError as e:
                state = {"unreadable": str(e)}
            found.saw("state.json: device %s, idle_minutes %s" % (state.get("device_id"),
                                                                     state.get("settings", {}).get("idle_minutes")),
                      bad=state.get("device_id") != home.device_id
                      or state.get("settings", {}).get("idle_minutes") != SETTINGS["idle_minutes"])
        print("measured: %s" % "; ".join(found.measured))
        check(not found.problems, "; ".join(found.problems))


@scenario("slow_disk_deletion_across_a_reconnect", timeout=240)
def deletion_across_a_reconnect(op):
    """Every change under models/ waits 8 s while a refused bundle's folder
    is deleted, and the connection drops meanwhile: the agent connects again
    (its index rebuilt), and neither its hello nor any heartbeat lists the
    refused model; once the disk goes on the folder is gone and the
    heartbeat lists exactly the complete folders on disk."""
    found = Findings()
    with tempfile.TemporaryDirectory() as d:
        home = registered_home(op, d)
        refused = op.publish_model("m-refused", {"model.safetensors": os.urandom(1000)})
        other = op.publish_model("m-other", {"model.safetensors": os.urandom(1000)})
        models = [refused, other]
        standin = StandinRunner(os.path.join(d, "runner"))
        disk = SlowDisk(d, models=home.path("models"))
        folder = home.path(os.path.join("models", refused.model_hash.hex()))
        with Agent(home, runner=standin.path, env=disk.env, op=op) as agent:
            sess = session_with_cached(op, models)
            standin.set_mode("fail", code="bundle_invalid", message="stand-in refusal")
            job = op.new_job(home.device_id, refused, BATCH)
            sess.offer(job)
            sess.expect("accept", timeout=60)
            held_at = disk.hold()
            try:
                sess.grant(job)
                disk.wait_hold(DELETING, "", held_at, folder=folder, timeout=60)
                sess.drop()
                again = op.engine.accept(timeout=60)
                hello = again.handshake(heartbeat_interval_s=HEARTBEAT_S)
                found.saw("hello after the reconnect lists %s" % names(models, listed(hello)),
                          bad=refused.model_hash in listed(hello))
                hb = again.expect("heartbeat", timeout=30, skip=())
                found.saw("a heartbeat during the deletion lists %s" % names(models, listed(hb)),
                          bad=refused.model_hash in listed(hb))
            finally:
                disk.release()
            gone = eventually(lambda: not os.path.exists(folder))
            found.saw("the refused model's folder %s" % ("is gone" if gone else "is still there"), bad=not gone)
            hb = again.expect("heartbeat", timeout=30, skip=())
            on_disk = complete_folders(home, models)
            found.saw("afterwards a heartbeat lists %s, complete on disk %s"
                      % (names(models, listed(hb)), names(models, on_disk)), bad=listed(hb) != on_disk)
        print("measured: %s" % "; ".join(found.measured))
        check(not found.problems, "; ".join(found.problems))


@scenario("slow_disk_download_across_a_reconnect", timeout=240)
def download_across_a_reconnect(op):
    """A download has staged its files and manifest and its move into place
    waits 8 s (only renames under models/ wait) when the connection drops:
    the agent connects again (its index rebuilt) and the download still
    ends with the model whole in its folder, listed by the heartbeats;
    what they list is exactly the complete folders on disk."""
    found = Findings()
    with tempfile.TemporaryDirectory() as d:
        home = registered_home(op, d)
        model = op.publish_model("m-hinted", {"model.safetensors": os.urandom(1000), "tok/vocab.txt": b"[PAD]\n"})
        disk = SlowDisk(d, models=home.path("models"), calls=("rename",))
        staging = home.path(os.path.join("models", ".staging-" + model.model_hash.hex()))
        with Agent(home, env=disk.env, op=op) as agent:
            sess = session_with_cached(op, [])
            held_at = disk.hold()
            try:
                sess.hint(model)
                disk.wait_hold(("rename",), ".staging-", held_at, timeout=60)
                found.saw("staged with its manifest when the move waited",
                          bad=not os.path.exists(os.path.join(staging, "manifest.cose")))
                sess.drop()
                again = op.engine.accept(timeout=60)
                hello = again.handshake(heartbeat_interval_s=HEARTBEAT_S)
                found.saw("hello after the reconnect lists %s" % names([model], listed(hello)),
                          bad=bool(listed(hello)))
            finally:
                disk.release()
            try:
                again.wait_cached(model.model_hash, timeout=60)
                found.saw("the download ended listed as cached")
            except AssertionError:
                found.saw("the model was never listed as cached", bad=True)
            hb = again.expect("heartbeat", timeout=30, skip=())
            on_disk = complete_folders(home, [model])
            found.saw("afterwards a heartbeat lists %s, complete on disk %s, staging %s"
                      % (names([model], listed(hb)), names([model], on_disk),
                         "left" if os.path.exists(staging) else "gone"),
                      bad=listed(hb) != on_disk or not on_disk or os.path.exists(staging))
            check(agent.proc.poll() is None, "quor-core ended")
        print("measured: %s" % "; ".join(found.measured))
        check(not found.problems, "; ".join(found.problems))
