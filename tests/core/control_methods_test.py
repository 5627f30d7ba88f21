#!/usr/bin/python3
"""The control method table of the built quor-core, every case that needs no
network: exact method names, the settings methods and their parameter
rules, sign-out and reconnect, the sign-in and consent methods, and the
refusals of the account actions on a computer that is not registered.

Usage: control_methods_test.py /path/to/quor-core
"""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

QUOR_CORE = None
USER = "root"
SOCKET = "brelo-core-%s.sock" % hashlib.sha256(USER.encode()).hexdigest()[:12]
HOUR_MS = 3_600_000


class Core:
    def __init__(self, data_dir, preexec_fn=None):
        self.dir = data_dir
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "USER": USER, "HOME": "/nonexistent",
               "QUOR_DATA_DIR": data_dir}
        self.proc = subprocess.Popen([QUOR_CORE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=preexec_fn)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(os.path.join(data_dir, SOCKET))
                break
            except OSError:
                self.sock.close()
                time.sleep(0.02)
        else:
            raise AssertionError("no control socket")
        self.reader = self.sock.makefile("rb")
        with open(os.path.join(data_dir, "control.token")) as f:
            self.token = f.read()
        self.next_id = 0

    def raw(self, line):
        self.sock.sendall(line + b"\n")
        return json.loads(self.reader.readline())

    def reply(self, method, params=None):
        self.next_id += 1
        req = {"id": self.next_id, "token": self.token, "method": method}
        if params is not None:
            req["params"] = params
        r = self.raw(json.dumps(req).encode())
        assert r["id"] == self.next_id, r
        return r

    def call(self, method, params=None):
        r = self.reply(method, params)
        assert r["ok"], r
        return r["result"]

    def error(self, method, params=None):
        r = self.reply(method, params)
        assert not r["ok"], r
        return r["error"]

    def stop(self):
        self.reader.close()
        self.sock.close()
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=10)


class ControlMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-", dir="/tmp")
        cls.core = Core(os.path.join(cls.tmp, "d"))

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_names_are_exact(self):
        for name in ("Status", "status ", "", "settings", "dev.simulate.x", "signin.statuses"):
            self.assertEqual(self.core.error(name), "unknown method " + name)
        self.assertEqual(self.core.error("dev.simulate", {"idle_s": 5}),
                         "dev.simulate is only available in dev builds with dev mode on")

    def test_pause_lengths(self):
        cases = [({"minutes": 60}, HOUR_MS), ({"minutes": 20000}, 604_800_000), ({"minutes": "30"}, HOUR_MS),
                 ({"minutes": 1.5}, HOUR_MS), ({"minutes": -5}, HOUR_MS), ({}, HOUR_MS), (None, HOUR_MS),
                 ([60], HOUR_MS), ({"minutes": 0}, 0)]
        for params, length in cases:
            with self.subTest(params=params):
                before = int(time.time() * 1000)
                got = self.core.call("pause", params)["paused_until_ms"]
                after = int(time.time() * 1000)
                self.assertGreaterEqual(got, before + length)
                self.assertLessEqual(got, after + length)
        self.assertIsNone(self.core.call("resume")["paused_until_ms"])
        self.assertIsNone(self.core.call("settings.get")["paused_until_ms"])

    def raw_request(self, method, params_text):
        """A request whose params are given as text (to repeat a key)."""
        self.core.next_id += 1
        line = '{"id":%d,"token":"%s","method":"%s","params":%s}' % (self.core.next_id, self.core.token, method,
                                                                    params_text)
        reply = self.core.raw(line.encode())
        self.assertEqual(reply["id"], self.core.next_id, reply)
        return reply

    def test_keys_repeated_inside_params(self):
        before = self.core.call("settings.get")
        for params in ('{"mode":"always_on","mode":"idle_only"}', '{"schedule":[{"days":1,"days":2}]}'):
            with self.subTest(params=params):
                reply = self.raw_request("settings.set", params)
                self.assertFalse(reply["ok"], reply)
                self.assertRegex(reply["error"], r'^bad settings: duplicate key "(mode|days)" at line 1, column \d+$')
        self.assertEqual(self.core.call("settings.get"), before)
        # Elsewhere a repeated member counts as absent.
        start = int(time.time() * 1000)
        reply = self.raw_request("pause", '{"minutes":1,"minutes":2}')
        self.assertTrue(reply["ok"], reply)
        self.assertGreaterEqual(reply["result"]["paused_until_ms"], start + HOUR_MS)
        self.core.call("resume")
        reply = self.raw_request("device.control", '{"action":"pause","action":"resume"}')
        self.assertEqual(reply["error"], "action missing")

    def test_settings_methods(self):
        stored = self.core.call("settings.set", {"mode": "always_on", "temp_cap_c": 99, "future_key": 1})
        self.assertEqual(stored["mode"], "always_on")
        self.assertEqual(stored["temp_cap_c"], 85)       # clamped
        self.assertEqual(stored["idle_minutes"], 10)     # absent keys take their defaults
        self.assertEqual(self.core.call("settings.get"), stored)
        self.assertTrue(self.core.error("settings.set", 5).startswith("bad settings: "))
        self.assertEqual(self.core.call("settings.get"), stored)
        for params, want in (({"enabled": False}, False), ({"enabled": "no"}, True), (None, True)):
            with self.subTest(params=params):
                self.assertEqual(self.core.call("benchmark.now", params)["benchmark_now"], want)
        self.assertEqual(self.core.call("status")["settings"], self.core.call("settings.get"))

    def test_sign_in_and_consent(self):
        self.assertEqual(self.core.call("signout"), {})
        self.assertEqual(self.core.call("reconnect"), {})
        self.assertEqual(self.core.call("signin.status"), {"state": "idle"})
        self.assertEqual(self.core.call("enroll.cancel"), {"state": "idle"})
        view = self.core.call("hw_consent.get")
        self.assertEqual(view["kind"], "hw_identifiers")
        self.assertIsNone(view["decision"])
        digest = view["text_sha256"]
        self.assertEqual(digest, hashlib.sha256(view["text"].encode()).hexdigest())
        self.assertEqual(self.core.error("hw_consent.set", {"text_sha256": digest}), "accept missing")
        self.assertEqual(self.core.error("hw_consent.set", {"accept": "yes", "text_sha256": digest}),
                         "accept missing")
        self.assertEqual(self.core.error("hw_consent.set", {"accept": True}), "text_sha256 missing")
        self.assertEqual(self.core.error("hw_consent.set", {"accept": True, "text_sha256": digest.upper()}),
                         "the consent text changed; show the current text again")
        self.assertIsNone(self.core.call("hw_consent.get")["decision"])
        view = self.core.call("hw_consent.set", {"accept": False, "text_sha256": digest})
        self.assertEqual(view["decision"], "refused")
        self.assertEqual(self.core.call("signin.status"), {"state": "idle"})  # only recorded
        self.assertEqual(self.core.call("status")["hw_consent"], "refused")

    def test_account_actions_need_a_registered_computer(self):
        c = self.core
        self.assertEqual(c.error("recovery.prove", {"code": 42}), "code missing")
        self.assertEqual(c.error("recovery.prove", {"code": "x"}), "this computer is not registered to an account")
        self.assertEqual(c.error("device.control", {"action": "Pause"}), "unknown action Pause")
        self.assertEqual(c.error("device.control", {"action": "self_revoke", "confirm": "yes"}),
                         "removing this device needs confirmation")
        self.assertEqual(c.error("device.control", {"action": "pause"}), "this computer is not registered")
        self.assertEqual(c.error("identity.repair"), "this computer is not registered")
        self.assertFalse(os.path.exists(os.path.join(c.dir, "device-key.rotating.sealed")))
        self.assertEqual(c.error("wallets"), "not signed in")

    def test_bad_and_unauthorised_lines_keep_the_connection(self):
        r = self.core.raw(b"")
        self.assertEqual((r["id"], r["ok"]), (0, False))
        self.assertTrue(r["error"].startswith("bad request: "), r)
        r = self.core.raw(json.dumps({"id": 7, "token": "0" * 64, "method": "status"}).encode())
        self.assertEqual(r, {"id": 7, "ok": False, "error": "unauthorized"})
        self.assertEqual(self.core.call("signin.status"), {"state": "idle"})


def fresh_call(core, method):
    """One request on a connection of its own."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(os.path.join(core.dir, SOCKET))
        s.sendall(json.dumps({"id": 1, "token": core.token, "method": method}).encode() + b"\n")
        with s.makefile("rb") as r:
            reply = json.loads(r.readline())
    assert reply["ok"], reply
    return reply["result"]


class ManySilentClients(unittest.TestCase):
    def test_a_good_client_is_still_answered(self):
        tmp = tempfile.mkdtemp(prefix="qm-", dir="/tmp")
        core = Core(os.path.join(tmp, "d"))
        idle = []
        try:
            for _ in range(1000):  # connect and say nothing, or half a line
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(os.path.join(core.dir, SOCKET))
                if len(idle) % 2:
                    s.sendall(b'{"id": 1, "tok')
                idle.append(s)
            started = time.monotonic()
            self.assertEqual(fresh_call(core, "signin.status"), {"state": "idle"})  # a new client, after them
            # Answered, not held behind the idle ones (the limit only bounds a
            # server that would wait for them; a loaded machine is slow).
            self.assertLess(time.monotonic() - started, 30.0)
            with open("/proc/%d/status" % core.proc.pid) as f:
                rss_kb = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            self.assertLess(rss_kb, 200 * 1024, "resident memory with 1000 idle clients")
        finally:
            for s in idle:
                s.close()
            self.assertEqual(core.stop(), 0)
            shutil.rmtree(tmp, ignore_errors=True)


class RunningOutOfDescriptors(unittest.TestCase):
    def test_agent_survives_and_answers_again(self):
        import resource
        tmp = tempfile.mkdtemp(prefix="qm-", dir="/tmp")
        core = Core(os.path.join(tmp, "d"), preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
        try:
            idle = []
            for _ in range(150):  # more than the agent can hold: the rest wait in the backlog
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(os.path.join(core.dir, SOCKET))
                idle.append(s)
            time.sleep(0.5)
            self.assertIsNone(core.proc.poll(), "the agent ended when it ran out of descriptors")
            for s in idle:
                s.close()
            self.assertEqual(fresh_call(core, "signin.status"), {"state": "idle"})
        finally:
            self.assertEqual(core.stop(), 0)
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    QUOR_CORE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
