"""The demo of scripts/run: the fake operator and the real quor-core (with the
real quor-runner) in one private network namespace. A person's part is
played by the operator: the sign-in code is approved, the hardware check is
accepted through the control socket; then the engine hands out transcription
and embedding jobs and sends receipts, while the terminal shows what happens.

  python3 -m quorharness demo --data-dir DIR [--jobs N] [--cache DIR]

Run it inside tests/harness/in_netns (scripts/run does). Exit status 0 when
the asked number of jobs completed (or on Ctrl-C without a failed job)."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import keys  # noqa: F401
from .account import CONSENT_SHA256
from .agent import Agent, AgentHome
from .scenario import inside_netns
import mint

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = keys.TOOLS
PYTHON = "/usr/bin/python3"
BUNDLES_VERSION = "1"     # raise when the generated bundles change
SPEECH = ["Hello world, this computer is earning while it rests.",
          "The quick brown fox jumps over the lazy dog.",
          "Every job arrives signed and runs in its own confined process.",
          "Transcription and embeddings, one after the other."]
TEXTS = [["the cat sat on the mat", "a dog in the park"],
         ["hello world"],
         ["embeddings turn text into vectors", "one vector per text", "three texts here"],
         ["caf\u00e9 au lait", "stra\u00dfe", "\u4e2d\u6587"]]
WHISPER = "demo-whisper-tiny"
BERT = "demo-bert-mini"


class DemoError(Exception):
    pass


# -- bundles and inputs, made once and kept in the cache

def make_assets(cache):
    """Small random-weight Whisper-type and BERT bundles and the speech inputs
    (espeak-ng, then flac); made once per BUNDLES_VERSION."""
    root = os.path.join(cache, "demo-assets-v" + BUNDLES_VERSION)
    done = os.path.join(root, "complete")
    if os.path.exists(done):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    say("making the demo models and speech (once; kept in %s)" % root)
    run_tool("make_whisper.py", [{"out": os.path.join(root, WHISPER), "seed": 12}])
    run_tool("make_bert.py", [{"out": os.path.join(root, BERT), "seed": 21}])
    for i, text in enumerate(SPEECH):
        wav = os.path.join(root, "speech%d.wav" % i)
        raw = os.path.join(root, "speech%d.16k.wav" % i)
        # espeak-ng opens the sound server's client library even when it
        # writes a file; its runtime folder goes here, not into /tmp.
        pulse = os.path.join(root, "pulse")
        subprocess.run(["espeak-ng", "-w", wav, text], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, PULSE_RUNTIME_PATH=pulse))
        subprocess.run(["sox", "-D", wav, "-r", "16000", "-c", "1", "-b", "16", raw], check=True)
        subprocess.run(["flac", "--silent", "--force", "-o",
                        os.path.join(root, "speech%d.flac" % i), raw], check=True)
        os.remove(wav)
        os.remove(raw)
        shutil.rmtree(pulse, ignore_errors=True)
    with open(done, "w") as f:
        f.write("ok\n")
    return root


def run_tool(name, jobs):
    p = subprocess.run([PYTHON, os.path.join(TOOLS, name), json.dumps(jobs)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise DemoError("%s failed: %s" % (name, p.stdout.strip()[-400:]))


def read_folder(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}


# -- what the terminal shows

def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class View:
    """The live view: redrawn in place on a terminal, plain lines otherwise."""

    def __init__(self, data_dir):
        self.tty = sys.stdout.isatty()
        self.data_dir = data_dir
        self.lock = threading.Lock()
        self.connection = "starting"
        self.decision = "-"
        self.cache = []
        self.done = {"transcription": 0, "embedding": 0}
        self.failed = {"transcription": 0, "embedding": 0}
        self.units = {}
        self.last = "-"
        self.events = []
        self.drawn = 0
        self.stop = threading.Event()
        if self.tty:
            threading.Thread(target=self._loop, daemon=True, name="demo-view").start()

    def event(self, text):
        with self.lock:
            self.events = (self.events + [time.strftime("%H:%M:%S ") + text])[-6:]
        if not self.tty:
            say(text)

    def set(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, v)

    def lines(self):
        units = ", ".join("%.1f %s" % (v, k) for k, v in sorted(self.units.items())) or "-"
        jobs = " | ".join("%s %d done, %d failed" % (k, self.done[k], self.failed[k])
                          for k in ("transcription", "embedding"))
        out = ["Brelo Compute demo: your computer against a fake operator on this machine",
               "(no real operator, no real money; Ctrl-C stops everything)", "",
               "  connection   %s" % self.connection,
               "  governor     %s" % self.decision,
               "  model cache  %s" % (", ".join(self.cache) or "empty"),
               "  jobs         %s" % jobs,
               "  units        %s" % units,
               "  last job     %s" % self.last, ""]
        return out + ["  " + e for e in self.events]

    def _loop(self):
        while not self.stop.wait(0.5):
            self.draw()

    def draw(self):
        if not self.tty:
            return
        with self.lock:
            lines = self.lines()
        out = ("\x1b[%dA" % self.drawn if self.drawn else "") + "".join(
            "\x1b[2K" + line + "\n" for line in lines)
        self.drawn = len(lines)
        sys.stdout.write(out)
        sys.stdout.flush()

    def close(self):
        if self.stop.is_set():
            return
        self.stop.set()
        self.draw()
        if not self.tty:
            with self.lock:
                for line in self.lines()[3:9]:
                    say(line)


class Window:
    """quor-app's window on the demo's agent: started once the agent answers,
    so it finds that agent and never starts one of its own. Its web storage
    and its desktop settings (the start-at-sign-in entry that finishing setup
    writes) live beside the data directory: a fresh demo opens on setup, and
    the demo leaves nothing in the person's own desktop settings."""

    def __init__(self, program, data_dir):
        self.program = program
        self.data_dir = data_dir
        self.proc = None
        self.log_path = os.path.join(data_dir, "window.log")

    def open(self):
        web = data_dir_sibling(self.data_dir, "window")
        env = dict(os.environ, QUOR_DATA_DIR=self.data_dir, XDG_DATA_HOME=os.path.join(web, "share"),
                   XDG_CACHE_HOME=os.path.join(web, "cache"), XDG_CONFIG_HOME=os.path.join(web, "config"))
        for d in (env["XDG_DATA_HOME"], env["XDG_CACHE_HOME"], env["XDG_CONFIG_HOME"]):
            os.makedirs(d, mode=0o700, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([self.program], env=env, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        say("")
        say("  quor-app's window is open on this demo: it shows the same device. Click through")
        say("  its setup (the demo signs in and accepts the hardware check for you) to reach Home.")

    def check(self, view):
        if self.proc is not None and self.proc.poll() is not None:
            view.event("quor-app's window closed (exit status %d; see %s)" % (self.proc.returncode, self.log_path))
            self.proc = None

    def close(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def data_dir_sibling(data_dir, name):
    return "%s-%s" % (data_dir.rstrip("/"), name)


# -- the demo

def describe_decision(hb):
    names = {1: "run", 2: "pause: you are using the computer", 3: "pause: too hot",
             4: "pause: on battery", 5: "pause: schedule or daily cap", 6: "pause: paused by you"}
    return names.get(hb.state, "state %d" % hb.state)


class Demo:
    def __init__(self, op, agent, view, assets, jobs, window=None):
        self.window = window
        self.op = op
        self.agent = agent
        self.view = view
        self.assets = assets
        self.jobs_wanted = jobs
        self.models = {}

    def sign_in(self):
        reply = self.agent.control("signin.start")
        if not reply.get("ok"):
            raise DemoError("quor-core could not start the sign-in: %s" % reply.get("error"))
        pending = reply["result"]
        self.view.set(connection="signing in")
        say("")
        say("  To sign this computer in, open %s" % pending.get("verification_uri"))
        say("  and enter the code %s" % pending.get("user_code"))
        say("  (the fake account server approves it for you in a moment)")
        say("")
        time.sleep(2)
        self.op.account.approve(pending.get("user_code"))
        approved = {pending.get("user_code")}
        self.view.event("sign-in approved by the account server")
        consented = False
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            state = self.agent.call("signin.status")
            name = state.get("state")
            if self.window is not None:
                self.window.check(self.view)
            if name == "pending" and state.get("user_code") not in approved:
                # a sign-in started again from the window: approved as well
                self.op.account.approve(state.get("user_code"))
                approved.add(state.get("user_code"))
                self.view.event("sign-in from the window approved by the account server")
            elif name == "consent_required" and not consented:
                self.view.event("hardware check: accepted through the control socket")
                self.agent.call("hw_consent.set", {"accept": True, "text_sha256": CONSENT_SHA256})
                consented = True
            elif name == "done":
                self.view.event("registered as a device of the account")
                return
            elif name in ("blocked", "error"):
                raise DemoError("sign-in ended: %s" % state.get("message"))
            time.sleep(0.5)
        raise DemoError("sign-in and registration did not finish within 120 s")

    def publish(self):
        for model_id, fmt in ((WHISPER, mint.INPUT_FLAC), (BERT, mint.INPUT_EMBED)):
            files = read_folder(os.path.join(self.assets, model_id))
            self.models[model_id] = self.op.publish_model(model_id, files, input_format=fmt)

    def session(self):
        sess = self.op.engine.accept(timeout=120)
        self.view.set(connection="connecting")
        sess.handshake(heartbeat_interval_s=5)
        self.view.set(connection="connected (session %s)" % sess.session_id[:8])
        self.view.event("engine session open")
        return sess

    def watch_heartbeats(self, sess):
        seen = 0
        while seen < len(sess.heartbeats):
            hb = sess.heartbeats[seen].body
            seen += 1
            names = {m.model_hash: mid for mid, m in self.models.items()}
            self.view.set(decision=describe_decision(hb),
                          cache=[names.get(m.model_hash, m.model_id) for m in hb.cached_models])

    def hint_models(self, sess):
        for model in self.models.values():
            sess.hint(model)
        self.view.event("model hints sent; waiting for the downloads")
        want = {m.model_hash for m in self.models.values()}
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            r = sess.recv(timeout=max(0.1, deadline - time.monotonic()))
            if r is None:
                raise DemoError("the agent closed the session while downloading models")
            self.watch_heartbeats(sess)
            if r.kind == "heartbeat" and want <= {m.model_hash for m in r.body.cached_models}:
                self.view.event("both models cached and verified")
                return
        raise DemoError("the models were not cached within 180 s")

    def one_job(self, sess, n):
        kind = "transcription" if n % 2 == 0 else "embedding"
        if kind == "transcription":
            model = self.models[WHISPER]
            with open(os.path.join(self.assets, "speech%d.flac" % (n // 2 % len(SPEECH))),
                      "rb") as f:
                data = f.read()
            job = self.op.new_job(sess.device_id, model, data, input_format=mint.INPUT_FLAC,
                                  unit_type="audio_sec")
        else:
            model = self.models[BERT]
            texts = TEXTS[n // 2 % len(TEXTS)]
            data = json.dumps({"inputs": texts}).encode()
            job = self.op.new_job(sess.device_id, model, data, unit_type="token")
        started = time.monotonic()
        sess.offer(job)
        answer = self.expect_any(sess, ("accept", "decline"), 15)
        if answer.kind == "decline":
            self.view.event("%s job declined (reason %d); trying again soon"
                            % (kind, answer.body.reason))
            return None
        sess.grant(job)
        final = self.expect_any(sess, ("job_result", "abandon"), 300)
        if final.kind == "abandon":
            self.view.failed[kind] += 1
            self.view.event("%s job abandoned (reason %d)" % (kind, final.body.reason))
            return False
        try:
            claims = sess.verify_result(job, final.body)
            problem = self.op.storage.check_output(
                job.stored, model.model_id, len(texts) if kind == "embedding" else None)
            if problem:
                raise AssertionError("output refused: %s" % problem)
        except AssertionError as e:
            self.view.failed[kind] += 1
            sess.receipt(job, status=2)
            self.view.event("%s job failed the operator's checks: %s" % (kind, e))
            return False
        sess.receipt(job, status=1)
        took = time.monotonic() - started
        self.view.done[kind] += 1
        unit = job.claims["unit_type"]
        if "units_device" in claims:
            self.view.units[unit] = self.view.units.get(unit, 0.0) + claims["units_device"] / 1000
        self.view.set(last="%s in %.2f s (device time %d ms), receipt sent"
                      % (kind, took, claims["t_end"] - claims["t_start"]))
        self.view.event("%s job done" % kind)
        return True

    def expect_any(self, sess, kinds, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise DemoError("no %s from the agent within %d s" % (" or ".join(kinds), timeout))
            r = sess.recv(timeout=left)
            if r is None:
                raise DemoError("the agent closed the session")
            self.watch_heartbeats(sess)
            if r.kind in kinds:
                return r

    def run(self):
        self.publish()
        self.agent.wait_ready(timeout=60)
        self.view.event("quor-core answers on its control socket")
        if self.window is not None:
            self.window.open()
        self.sign_in()
        sess = self.session()
        self.hint_models(sess)
        n = done = 0
        declined_since = None
        while self.jobs_wanted is None or done < self.jobs_wanted:
            ok = self.one_job(sess, n)
            if ok is None:
                declined_since = declined_since or time.monotonic()
                if self.jobs_wanted is not None and time.monotonic() - declined_since > 120:
                    raise DemoError("the agent declined every job for two minutes")
                time.sleep(3)
                continue
            declined_since = None
            n += 1
            done += 1
            if ok is False and self.jobs_wanted is not None:
                raise DemoError("a job failed")
        return 0


def interrupted(*_):
    raise KeyboardInterrupt()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="quorharness demo")
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quor"))
    ap.add_argument("--jobs", type=int, default=None)
    ap.add_argument("--window", metavar="QUOR_APP", default=None,
                    help="open quor-app's window on the demo's agent")
    args = ap.parse_args(argv)
    if not inside_netns():
        say("the demo runs inside tests/harness/in_netns (scripts/run starts it so)")
        return 2
    from .fake_operator import Operator
    try:
        assets = make_assets(args.cache)
    except (DemoError, OSError, subprocess.CalledProcessError) as e:
        say("could not make the demo models and speech: %s" % e)
        return 1
    home = AgentHome(args.data_dir)
    home.write_state(settings={"mode": "always_on"})
    view = View(args.data_dir)
    window = Window(args.window, args.data_dir) if args.window else None
    status = 1
    agent = None
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    try:
        with Operator() as op:
            agent = Agent(home, op=op, own_session=True)
            demo = Demo(op, agent, view, assets, args.jobs, window)
            try:
                status = demo.run()
            except Exception as e:
                try:
                    ended = demo.agent.proc.wait(2)    # a dying agent closes its socket first
                except subprocess.TimeoutExpired:
                    ended = None
                if ended is not None:
                    raise DemoError("quor-core ended (exit status %d) while the demo waited: %s"
                                    % (ended, e))
                raise
            finally:
                if window is not None:
                    window.close()
                agent = demo.agent
                agent.stop()
                faults = op.violations
                if faults:
                    view.close()
                    say("the operator saw protocol faults:")
                    for f in faults[:20]:
                        say("  " + f)
                    status = 1
    except KeyboardInterrupt:
        status = 0 if not any(view.failed.values()) else 1
        if window is not None:
            window.close()
        if agent is not None:
            agent.stop()
    except (DemoError, AssertionError) as e:
        view.close()
        say("demo stopped: %s" % e)
        status = 1
    except Exception as e:   # a broken connection, a refused frame: one sentence, no trace
        view.close()
        say("demo stopped: %s: %s" % (type(e).__name__, e))
        status = 1
    view.close()
    say("")
    say("data directory: %s" % args.data_dir)
    say("agent log:      %s" % home.path("agent.log"))
    if window is not None:
        say("window log:     %s" % window.log_path)
    return status


if __name__ == "__main__":
    sys.exit(main())
