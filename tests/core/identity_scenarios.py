"""The real quor-core's signed device actions against the fake operator, each
scenario in its own network namespace: `uninstall-cleanup --delete-data` with
each outcome (removed, refused, no answer), files left byte for byte."""

import os
import subprocess
import tempfile
import time

from quorharness.account import error_response
from quorharness.agent import AgentHome, find_binary
from quorharness.scenario import scenario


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
    started = time.monotonic()
    r = subprocess.run([find_binary("quor-core"), "uninstall-cleanup", "--delete-data"], env=env,
                       capture_output=True, text=True, timeout=30)
    return r, time.monotonic() - started


@scenario("uninstall_outcomes", timeout=120)
def uninstall_outcomes(op):
    """Removed (the control verifies under the registered key), refused with
    the account server's error, and a server that does not answer; files are
    never changed."""
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.register(op)
        before = snapshot(home.dir)

        r, _ = uninstall(home)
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
        r, _ = uninstall(home)
        check(r.stdout == "could not remove this device from the account (zelvo 403: forbidden); "
                         "remove it on the website\n", "refused: %r" % r.stdout)

        def hang(req):
            time.sleep(9)
            return error_response(500, "late")
        op.account.script("POST", path, hang)
        r, took = uninstall(home)
        check(r.returncode == 0, "status %r" % r.returncode)
        check(r.stdout == "the account server did not answer in time; remove this device on the website\n",
              "no answer: %r" % r.stdout)
        check(took < 8, "the limits let it run %.1f s" % took)
        check(snapshot(home.dir) == before, "files changed")

        # A computer that was never registered asks nobody.
        bare = AgentHome(os.path.join(d, "bare"))
        bare.write_key()
        n = len(op.account.log)
        r, _ = uninstall(bare)
        check(r.stdout == "this computer was not registered; nothing to remove from the account\n",
              "not registered: %r" % r.stdout)
        check(len(op.account.log) == n, "a request from an unregistered computer")
