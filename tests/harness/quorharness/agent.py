"""Helpers for scenarios that run quor-core against the fake operator: a data
directory seeded as a registered device or as a computer that is signed in
but not registered, and the agent process itself with its control socket."""

import base64
import hashlib
import json
import os
import signal
import socket
import subprocess
import threading
import time
import uuid

from . import keys  # noqa: F401
from .account import CONSENT_SHA256, CONSENT_VERSION
import quor_sign as qs


def control_socket_name(env=None):
    """The control socket's file name: "brelo-core-" and the first 6 bytes of
    the SHA-256 of the user name (USERNAME, else USER, else "user") in hex."""
    env = os.environ if env is None else env
    user = env["USERNAME"] if "USERNAME" in env else env.get("USER", "user")
    return "brelo-core-%s.sock" % hashlib.sha256(user.encode()).hexdigest()[:12]


class AgentHome:
    """A data directory for quor-core. `register` puts a device key and a
    state file there as registration would have left them, and tells the
    operator about the device, so the agent goes straight to the engine."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.key = None
        self.device_id = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_key(self, key=None):
        """The device key, in the plain PKCS#8 DER form the key store reads."""
        self.key = key or qs.SigningKey.generate()
        fd = os.open(self.path("device-key.sealed"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(self.key.to_pkcs8_der())
        return self.key

    def write_state(self, **fields):
        """state.json with the given keys; missing keys take their defaults."""
        with open(self.path("state.json"), "w") as f:
            json.dump(fields, f)

    def read_state(self):
        with open(self.path("state.json")) as f:
            return json.load(f)

    def sign_in(self, op, consent=True, key=None, settings=None, **state):
        """A computer that is signed in but not registered: a refresh token the
        account server knows, stored in the unsealed form, the accepted
        hardware-identifier consent (unless consent=False) and a device key.
        Returns the refresh token."""
        self.write_key(key)
        rt = op.account.issue_tokens()["refresh_token"]
        fields = {"refresh_token_sealed": base64.b64encode(rt.encode()).decode()}
        if consent:
            fields["hw_consent"] = {"accepted": True, "version": CONSENT_VERSION,
                                    "text_sha256": CONSENT_SHA256,
                                    "at_ms": int(time.time() * 1000)}
        if settings is not None:
            fields["settings"] = settings
        fields.update(state)
        self.write_state(**fields)
        return rt

    def register(self, op, key=None, device_id=None, settings=None, **state):
        key = self.write_key(key)
        self.device_id = op.register_device(key.public, device_id or str(uuid.uuid4()))
        fields = {"device_id": self.device_id, "device_key_id": key.device_key_id,
                  "trust_ceiling": "standard", "software_key": True}
        if settings is not None:
            fields["settings"] = settings
        fields.update(state)
        self.write_state(**fields)
        return self.device_id


def find_binary(name):
    """A program of the build: $QUOR_BINARY_DIR searched, then PATH."""
    root = os.environ.get("QUOR_BINARY_DIR")
    if root:
        for dirpath, _, files in os.walk(root):
            if name in files and os.access(os.path.join(dirpath, name), os.X_OK):
                return os.path.join(dirpath, name)
    for d in os.environ.get("PATH", "").split(os.pathsep):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


class Agent:
    """quor-core running headless on an AgentHome; its log goes to agent.log
    in the data directory. Given the operator (op=), an exit of quor-core
    before `stop` is recorded as a violation, which fails the scenario."""

    def __init__(self, home, binary=None, runner=None, env=None, args=("--headless",), op=None,
                 own_session=False):
        """own_session: start quor-core in a session of its own, so that a
        Ctrl-C at the terminal reaches only the harness, which then stops it."""
        self.home = home
        self.binary = binary or find_binary("quor-core")
        if self.binary is None:
            raise AssertionError("quor-core not built (set QUOR_BINARY_DIR)")
        e = dict(os.environ, QUOR_DATA_DIR=home.dir)
        runner = runner or find_binary("quor-runner")
        if runner:
            e["QUOR_RUNNER_PATH"] = runner
        e.update(env or {})
        self.log_path = home.path("agent.log")
        self.log = open(self.log_path, "ab")
        self.env = e
        self.stopping = False
        self.request_id = 0
        # Every start draws a new control token: the one found before the start
        # tells an answer of this agent from one of an agent already running.
        self.token_before = self._token()
        self.proc = subprocess.Popen([self.binary] + list(args), env=e, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=own_session)
        if op is not None:
            op.agents.append(self)      # stopped when the operator closes
            threading.Thread(target=self._watch, args=(op,), daemon=True,
                             name="agent-watch").start()

    def _watch(self, op):
        status = self.proc.wait()
        if not self.stopping:
            op.harness_violations.append("quor-core exited early with status %d; log ends: %s"
                                         % (status, self.log_tail()))

    def log_tail(self, lines=8):
        return " | ".join(self.log_text().splitlines()[-lines:])

    def _token(self):
        try:
            with open(self.home.path("control.token")) as f:
                return f.read()
        except OSError:
            return None

    def socket_path(self):
        return self.home.path(control_socket_name(self.env))

    def control(self, method, params=None, timeout=60):
        """One control request; returns the reply object ({"ok", "result"} or
        {"ok", "error"})."""
        with open(self.home.path("control.token")) as f:
            token = f.read()
        self.request_id += 1
        req = {"id": self.request_id, "token": token, "method": method}
        if params is not None:
            req["params"] = params
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(self.socket_path())
            s.sendall(json.dumps(req).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    raise AssertionError("control connection closed without a reply")
                data += chunk
        finally:
            s.close()
        reply = json.loads(data)
        if reply.get("id") != req["id"]:
            raise AssertionError("control reply %r to request %d" % (reply, req["id"]))
        return reply

    def call(self, method, params=None, timeout=60):
        """A control method's result; AssertionError when it failed."""
        reply = self.control(method, params, timeout)
        if not reply.get("ok"):
            raise AssertionError("control %s failed: %s" % (method, reply.get("error")))
        return reply.get("result")

    def wait_ready(self, timeout=30):
        """Wait until the control socket answers a request; fails at once
        (with the log's last lines) when quor-core has ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("quor-core exited with status %d before its control socket "
                                     "answered; log ends: %s"
                                     % (self.proc.returncode, self.log_tail()))
            token = self._token()
            if token and token != self.token_before:
                try:
                    self.control("status", timeout=5)
                    return
                except (OSError, ValueError, AssertionError):
                    pass
            time.sleep(0.1)
        raise AssertionError("quor-core's control socket did not answer within %s s" % timeout)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("agent log never showed %r" % text)

    def stop(self, timeout=10):
        """Interrupt the agent and wait; returns its exit status."""
        self.stopping = True
        if self.log.closed:
            return self.proc.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ControlCalls:
    """A control client calling `method` over and over, 100 ms apart, on a
    thread of its own until stopped; stop() returns each call's duration in
    seconds (a failed call counts as an hour)."""

    def __init__(self, agent, method):
        self.agent = agent
        self.method = method
        self.took = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True, name="calls-" + method)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            started = time.monotonic()
            try:
                self.agent.call(self.method, timeout=60)
                self.took.append(time.monotonic() - started)
            except (OSError, ValueError, AssertionError):
                self.took.append(3600.0)
            self.done.wait(0.1)

    def stop(self):
        self.done.set()
        self.thread.join(120)
        return self.took


def kill(agent):
    """SIGKILL, as a crash or a power cut would end quor-core."""
    agent.stopping = True
    agent.proc.send_signal(signal.SIGKILL)


def kill_around_answer(agent, moment, delay, slow_s):
    """Called by the account server once it has taken a request and holds
    its answer for slow_s: kills quor-core `delay` into that wait ("during
    the slow answer") or just after the answer goes out (any other moment)."""
    if moment == "during the slow answer":
        time.sleep(delay)
        kill(agent)
        time.sleep(slow_s - delay)
    else:
        threading.Timer(slow_s + delay / 10, kill, args=(agent,)).start()
        time.sleep(slow_s)
