"""Scenario API: named scenarios against a fresh fake operator, each run in
its own network namespace (`unshare -rmn`, loopback up) so the fixed ports
never collide and nothing leaves the machine.

    from quorharness.scenario import scenario

    @scenario("offer_accept_round")
    def offer_accept_round(op):
        sess = op.engine.accept()
        sess.handshake()
        ...

A scenario passes when it returns without raising and the operator recorded
no protocol violation (unless it was declared with violations_ok=True).
"""

import importlib
import importlib.util
import os
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS_DIR = os.path.dirname(HERE)
IN_NETNS = os.path.join(HARNESS_DIR, "in_netns")
PYTHON = "/usr/bin/python3"

SCENARIOS = {}
BUILTIN_MODULES = ["quorharness.selftest_scenarios"]


class Scenario:
    def __init__(self, name, fn, netns, timeout, violations_ok, operator_kw):
        self.name = name
        self.fn = fn
        self.netns = netns
        self.timeout = timeout
        self.violations_ok = violations_ok
        self.operator_kw = operator_kw
        self.module = fn.__module__
        self.file = getattr(sys.modules.get(fn.__module__), "__file__", None)


def scenario(name=None, netns=True, timeout=120, violations_ok=False, **operator_kw):
    """Register a scenario. netns=False runs it in the caller's network with
    free ports (ports chosen by the system)."""
    def deco(fn):
        n = name or fn.__name__
        SCENARIOS[n] = Scenario(n, fn, netns, timeout, violations_ok, operator_kw)
        return fn
    return deco


def inside_netns():
    return os.environ.get("QUOR_HARNESS_NETNS") == "1"


def load_modules(modules=(), files=()):
    for m in list(BUILTIN_MODULES) + list(modules):
        importlib.import_module(m)
    for path in files:
        name = "quor_scenarios_" + os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[name] = mod
        spec.loader.exec_module(mod)


def run_here(sc):
    """Run one scenario in this process; returns None or the failure text."""
    from .fake_operator import Operator
    kw = dict(sc.operator_kw)
    if not sc.netns:
        kw.setdefault("engine_port", 0)
        kw.setdefault("account_port", 0)
        kw.setdefault("storage_port", 0)
    try:
        with Operator(**kw) as op:
            sc.fn(op)
            if op.violations and not sc.violations_ok:
                return "protocol violations: " + "; ".join(op.violations)
    except Exception as e:
        traceback.print_exc()
        return "%s: %s" % (type(e).__name__, e)
    return None


def run_in_netns(sc, files):
    """Run one scenario in a new user, mount and network namespace."""
    cmd = [IN_NETNS, PYTHON, "-m", "quorharness", "run", "--inside"]
    for f in files:
        cmd += ["--file", f]
    cmd.append(sc.name)
    env = dict(os.environ, PYTHONPATH=HARNESS_DIR, PYTHONDONTWRITEBYTECODE="1")
    try:
        p = subprocess.run(cmd, env=env, timeout=sc.timeout, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    except subprocess.TimeoutExpired as e:
        out = e.stdout or ""
        sys.stdout.write(out.decode("utf-8", "replace") if isinstance(out, bytes) else out)
        return "timed out after %d s" % sc.timeout
    sys.stdout.write(p.stdout)
    if p.returncode != 0:
        last = [line for line in p.stdout.splitlines() if line.startswith("FAIL ")]
        return last[-1].split(": ", 1)[-1] if last else "exit status %d" % p.returncode
    return None


def run(names, files=(), inside=False, out=sys.stdout):
    """Run the named scenarios; prints one line per scenario and the totals;
    returns the number of failures."""
    passed = failed = 0
    for name in names:
        sc = SCENARIOS.get(name)
        if sc is None:
            out.write("FAIL %s: no such scenario\n" % name)
            failed += 1
            continue
        started = time.monotonic()
        if sc.netns and not inside and not inside_netns():
            problem = run_in_netns(sc, files)
        else:
            problem = run_here(sc)
        took = time.monotonic() - started
        if problem is None:
            passed += 1
            if not inside:
                out.write("PASS %s (%.1f s)\n" % (name, took))
        else:
            failed += 1
            out.write("FAIL %s: %s\n" % (name, problem))
        out.flush()
    if not inside:
        out.write("%d passed, %d failed\n" % (passed, failed))
    return failed
