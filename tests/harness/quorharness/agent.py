"""Helpers for scenarios that run quor-core against the fake operator: a data
directory holding a registered device, and the agent process itself."""

import json
import os
import signal
import subprocess
import time
import uuid

from . import keys  # noqa: F401
import quor_sign as qs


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
    in the data directory."""

    def __init__(self, home, binary=None, runner=None, env=None, args=("--headless",)):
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
        self.proc = subprocess.Popen([self.binary] + list(args), env=e, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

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
