"""quor-app's update commands end to end: a local HTTPS update feed on the
test-operator build's address, quor-app on a virtual display in its own
network namespace; every refusal installs nothing, a good update replaces the
programs and restarts quor-app while the agent keeps running."""
import base64, hashlib, http.server, io, json, os, ssl, sys, tarfile, threading, time, unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from gi.repository import GLib

from desktop import Desktop, wait_for

sys.path.insert(0, os.path.join(os.environ["QUOR_SOURCE_DIR"], "tests", "tools"))
from minisign_sign import key_id_of, sign  # noqa: E402

APP = os.environ["QUOR_APP"]
STAND_IN = os.environ["QUOR_STAND_IN_AGENT"]
APP_ID = os.environ["QUOR_APP_ID"]
SHOTS = os.environ["QUOR_SCREENSHOTS"]
BUILD_TIME = int(os.environ["QUOR_BUILD_TIME"])
FEED_PORT = int(os.environ["QUOR_UPDATE_FEED_URL"].split(":")[2].split("/")[0])
FIXTURES = os.path.join(os.environ["QUOR_SOURCE_DIR"], "tests", "fixtures", "test-operator")
KEY = open(os.path.join(FIXTURES, "app-update.pem"), "rb").read()
KEY_ID = key_id_of(open(os.path.join(FIXTURES, "app-update.pub")).read())


class Feed:
    """Serves /desktop/stable/latest.json and /pkg.tar over HTTPS (test CA)."""

    def __init__(self):
        self.files = {}
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = feed.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", FEED_PORT), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(FIXTURES, "server.pem"), os.path.join(FIXTURES, "server.key.pem"))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def offer(self, version, package, comment, key=KEY, key_id=KEY_ID, signed=None):
        sig = sign(key, key_id, package if signed is None else signed, comment)
        self.files["/pkg.tar"] = package
        self.files["/desktop/stable/latest.json"] = json.dumps({
            "version": version, "notes": "fixes", "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64": {"url": "https://127.0.0.1:%d/pkg.tar" % FEED_PORT,
                                           "signature": base64.b64encode(sig.encode()).decode()}}}).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def tar_of(entries):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data, kind in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o755
            if kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, data
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def comment(ts, version="0.2.2"):
    return "timestamp:%d\tfile:pkg.tar" % ts + ("\tversion:%s" % version if version is not None else "")


class Updates(unittest.TestCase):
    def setUp(self):
        self.d = Desktop(APP, STAND_IN, SHOTS)
        self.addCleanup(self.d.close)
        self.feed = Feed()
        self.addCleanup(self.feed.close)
        self.p = self.d.start("--background")
        self.assertTrue(wait_for(lambda: self.d.fake.items, 120), "no tray item")
        self.assertTrue(wait_for(lambda: self.d.statuses()), "the agent did not answer")
        self.before = self.digests()
        self.new_app = open(APP, "rb").read() + b"\n# quor-app 0.2.2\n"
        self.new_core = open(STAND_IN, "rb").read() + b"# 0.2.2\n"
        self.good = tar_of([("quor-app", self.new_app, "file"), ("quor-core", self.new_core, "file"),
                            ("quor-runner", b"runner 0.2.2\n", "file")])

    def digests(self):
        out = {}
        for n in ("quor-app", "quor-core", "quor-runner"):
            path = os.path.join(self.d.app_dir, n)
            out[n] = hashlib.sha256(open(path, "rb").read()).hexdigest() if os.path.exists(path) else None
        return out

    def cmd(self, name):
        return self.d.command(name, {}, APP_ID)

    def test_refusals_install_nothing(self):
        ts = BUILD_TIME + 100
        self.feed.offer("0.2.1", self.good, comment(ts, "0.2.1"))
        self.assertEqual(self.cmd("check_update"), (True, {"available": False, "channel": "release"}))
        self.assertEqual(self.cmd("install_update"), (False, "No update is available"))

        # A reason goes into the text as a unit of its own direction (U+2068 … U+2069).
        no_version = "The update was refused: \u2068the update's signature does not name its version: refused\u2069"
        self.feed.offer("0.2.2", self.good, comment(ts, None))
        self.assertEqual(self.cmd("check_update"), (False, no_version))
        self.assertEqual(self.cmd("install_update"), (False, no_version))

        self.feed.offer("0.2.2", self.good, comment(BUILD_TIME))
        rollback = ("The update was refused: \u2068the update was signed at %d, before this build (%d): refused (rollback)"
                    "\u2069" % (BUILD_TIME, BUILD_TIME))
        self.assertEqual(self.cmd("check_update"), (False, rollback))

        self.feed.offer("0.2.2", self.good, comment(ts, " 0.2.2"))
        self.assertEqual(self.cmd("check_update"),
                         (True, {"available": True, "channel": "release", "notes": "fixes", "version": "0.2.2"}))
        ok, text = self.cmd("install_update")
        self.assertFalse(ok)
        self.assertTrue(text.startswith("The update was rejected: "), text)

        other = Ed25519PrivateKey.generate().private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        refused = {
            "wrong key id": dict(key=other, key_id=os.urandom(8)),
            "wrong key, same id": dict(key=other),
            "tampered archive": dict(signed=self.good + b"x"),
        }
        for name, kw in refused.items():
            with self.subTest(name):
                self.feed.offer("0.2.2", self.good, comment(ts), **kw)
                ok, text = self.cmd("install_update")
                self.assertFalse(ok)
                self.assertTrue(text.startswith("The update was rejected: "), text)
        for name, entries in {"parent path": [("quor-app", self.new_app, "file"), ("../x", b"evil", "file")],
                              "symlink": [("quor-core", "/etc/passwd", "symlink")]}.items():
            with self.subTest(name):
                self.feed.offer("0.2.2", tar_of(entries), comment(ts))
                ok, text = self.cmd("install_update")
                self.assertFalse(ok)
                self.assertTrue(text.startswith("The update was rejected: "), text)
        self.assertFalse(os.path.exists(os.path.join(self.d.root, "x")))

        self.feed.close()
        ok, text = self.cmd("check_update")
        self.assertFalse(ok)
        self.assertTrue(text.startswith("The update check failed: \u2068") and text.endswith("\u2069"), text)
        self.assertEqual(self.cmd("install_update"), (False, text[len("The update check failed: \u2068"):-1]))
        self.feed = Feed()  # for the clean-up

        self.assertEqual(self.digests(), self.before)
        self.assertIsNone(self.p.poll())

    def test_good_update_replaces_the_programs_and_restarts(self):
        agents = self.d.agent_pids()
        self.feed.offer("0.2.2", self.good, comment(BUILD_TIME + 100))
        try:
            self.cmd("install_update")  # answers only when it fails
            self.fail("install_update answered")
        except GLib.Error as e:
            self.assertIn("NoReply", str(e))
        want = {"quor-app": hashlib.sha256(self.new_app).hexdigest(),
                "quor-core": hashlib.sha256(self.new_core).hexdigest(),
                "quor-runner": hashlib.sha256(b"runner 0.2.2\n").hexdigest()}
        self.assertEqual(self.digests(), want)
        # The same process now runs the installed program and has its tray again.
        asked = self.d.statuses()
        self.assertTrue(wait_for(lambda: len(self.d.fake.items) == 2, 120), "no tray after the restart")
        self.assertIsNone(self.p.poll())
        exe = os.readlink("/proc/%d/exe" % self.p.pid)
        self.assertEqual(exe, os.path.join(self.d.app_dir, "quor-app"))
        # The restarted quor-app found the agent answering and started none.
        self.assertTrue(wait_for(lambda: self.d.statuses() > asked), "the restarted quor-app did not ask the agent")
        self.assertEqual(self.d.agent_pids(), agents)
        self.assertEqual(self.cmd("build_info"), (True, {"channel": "release", "dev_build": False}))


if __name__ == "__main__":
    unittest.main()
