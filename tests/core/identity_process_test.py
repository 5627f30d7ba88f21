#!/usr/bin/python3
"""Process-level checks of quor-core's device key store and governor loop:
the files of a first start (decrypted here with Python's cryptography), the
refusal of an unreadable key, a state file whose key id is not the key's,
starts killed at random moments, the decision log lines and the idle probe
through a stand-in loginctl, and the control method "status".

Usage: identity_process_test.py /path/to/quor-core
"""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import load_der_private_key

from core_process import SOCKET, USER, answers, env_for, wait_for

QUOR_CORE = None
def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def unseal_key(data_dir):
    """The device key, decrypted from device-key.sealed with seal.key."""
    sealed = read(os.path.join(data_dir, "device-key.sealed"))
    assert sealed.startswith(b"sealed1:"), sealed[:8]
    body = sealed[8:]
    der = AESGCM(read(os.path.join(data_dir, "seal.key"))).decrypt(body[:12], body[12:], None)
    key = load_der_private_key(der, password=None)
    assert isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1"
    return der


class Core:
    """One running quor-core; stopped with SIGINT."""

    def __init__(self, data_dir, env=None):
        self.data_dir = data_dir
        self.proc = subprocess.Popen([QUOR_CORE], env=env or env_for(data_dir),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: answers(os.path.join(data_dir, SOCKET)) or self.proc.poll() is not None,
                 "the control socket")
        assert self.proc.poll() is None, self.proc.stderr.read()

    def call(self, method, params=None):
        token = read(os.path.join(self.data_dir, "control.token"), "r")
        req = {"id": 1, "token": token, "method": method}
        if params is not None:
            req["params"] = params
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(os.path.join(self.data_dir, SOCKET))
            s.sendall(json.dumps(req).encode() + b"\n")
            reply = json.loads(s.makefile().readline())
        assert reply["ok"], reply
        return reply["result"]

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=10)
        self.proc.stderr.close()
        return status


class KeyStoreAndGovernor(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qk-", dir="/tmp")
        self.dir = os.path.join(self.tmp, "d")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def log(self):
        return read(self.path("logs/core.log"), "r")

    def write_state(self, doc):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.path("state.json"), "w") as f:
            f.write(json.dumps(doc))

    def test_first_start_files(self):
        core = Core(self.dir)
        snap = core.call("status")
        self.assertEqual(core.stop(), 0)
        for name in ("seal.key", "device-key.sealed"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600, name)
        self.assertEqual(len(read(self.path("seal.key"))), 32)
        der = unseal_key(self.dir)
        self.assertEqual(os.path.getsize(self.path("device-key.sealed")), 8 + 12 + len(der) + 16)
        self.assertIn("device key storage: Software", self.log())
        self.assertTrue(os.path.isdir(self.path("models")))
        self.assertEqual(snap["key_storage"], "software_dev")
        self.assertEqual(snap["status"]["connection"], "not_signed_in")
        self.assertIsNone(snap["device_id"])
        # A second start keeps the key.
        before = read(self.path("device-key.sealed"))
        Core(self.dir).stop()
        self.assertEqual(read(self.path("device-key.sealed")), before)

    def test_unreadable_key_is_refused_and_kept(self):
        os.makedirs(self.dir)
        files = {"device-key.sealed": b"sealed1:" + os.urandom(50), "seal.key": os.urandom(32)}
        for name, data in files.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
        r = subprocess.run([QUOR_CORE], env=env_for(self.dir), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
        for name, data in files.items():
            self.assertEqual(read(self.path(name)), data, name)

    def test_state_of_another_key(self):
        state = {"device_id": "5b0c3f0e-3c8e-4f55-9d8e-0d6b1f0f9a11",
                 "device_key_id": "dk_" + "A" * 43, "trust_ceiling": "standard",
                 "refresh_token_sealed": "cnQ="}
        self.write_state(state)
        text = read(self.path("state.json"))
        core = Core(self.dir)
        snap = core.call("status")
        self.assertEqual(core.stop(), 0)
        self.assertIn("device key changed since enrollment: re-enrollment needed", self.log())
        self.assertEqual(snap["status"]["connection"], "not_enrolled")
        self.assertIsNone(snap["device_id"])
        self.assertEqual(snap["trust_ceiling"], "standard")
        self.assertEqual(read(self.path("state.json")), text)

    def test_killed_first_starts_never_leave_a_broken_key(self):
        rng = random.Random(21)
        for round_no in range(20):
            d = os.path.join(self.tmp, "k%d" % round_no)
            proc = subprocess.Popen([QUOR_CORE], env=env_for(d), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 0.04))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            seal_key = os.path.join(d, "seal.key")
            key_file = os.path.join(d, "device-key.sealed")
            if os.path.exists(seal_key):
                self.assertEqual(len(read(seal_key)), 32, round_no)
            kept = None
            if os.path.exists(key_file):
                self.assertTrue(os.path.exists(seal_key), round_no)
                unseal_key(d)
                kept = read(key_file)
            core = Core(d)
            self.assertEqual(core.stop(), 0)
            unseal_key(d)
            if kept is not None:
                self.assertEqual(read(key_file), kept, round_no)
            leftovers = [n for n in os.listdir(d) if ".tmp-" in n]
            for n in leftovers:  # a kill between write and link leaves only a temporary name
                self.assertTrue(n.startswith(("seal.key.tmp-", "device-key.sealed.tmp-")), n)

    def governor_lines(self):
        return [l for l in self.log().splitlines() if "governor: " in l]

    def run_governor(self, state, env_extra=None, want=None):
        self.write_state(state)
        core = Core(self.dir, env_for(self.dir, **(env_extra or {})))
        if want:
            wait_for(lambda: any(want in l for l in self.governor_lines()), want)
        # Let a few more ticks pass: an unchanged decision is not logged again.
        time.sleep(1.5)
        snap = core.call("status")
        self.assertEqual(core.stop(), 0)
        return self.governor_lines(), snap

    def test_governor_always_on(self):
        lines, snap = self.run_governor({"settings": {"mode": "always_on"}}, want="governor: Run")
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith("governor: Run"), lines)
        self.assertEqual(snap["status"]["decision"], {"state": "run"})

    def test_governor_paused(self):
        until = int(time.time() * 1000) + 3_600_000
        lines, snap = self.run_governor({"settings": {"mode": "always_on", "paused_until_ms": until}},
                                        want="governor: Pause(PausedByUser)")
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(snap["status"]["decision"], {"state": "pause", "reason": "paused_by_user"})

    def fake_loginctl(self, hint):
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        since_us = int((time.time() - 700) * 1_000_000)
        with open(os.path.join(bin_dir, "loginctl"), "w") as f:
            f.write("#!/bin/sh\nprintf 'IdleHint=%s\\nIdleSinceHint=%d\\n'\n" % (hint, since_us))
        os.chmod(os.path.join(bin_dir, "loginctl"), 0o755)
        return {"XDG_SESSION_ID": "c1", "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}

    def test_governor_idle_probe(self):
        state = {"settings": {"mode": "idle_only", "idle_minutes": 10}}
        lines, _ = self.run_governor(state, self.fake_loginctl("yes"), want="governor: Run")
        self.assertEqual(len(lines), 1, lines)
        shutil.rmtree(self.dir)
        # In use: the decision stays the initial pause, so nothing is logged.
        lines, snap = self.run_governor(state, self.fake_loginctl("no"))
        self.assertEqual(lines, [])
        self.assertEqual(snap["status"]["decision"], {"state": "pause", "reason": "user_active"})


if __name__ == "__main__":
    QUOR_CORE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
