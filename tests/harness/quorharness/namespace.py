"""What a scenario may change about the machine the agent sees, inside its own
user, mount and network namespace: a stand-in runner, fake power-supply and
hardware-monitor trees over /sys/class, and a scripted loginctl."""

import json
import os
import shutil
import stat
import subprocess
import time

from .scenario import HARNESS_DIR, inside_netns

STANDIN_SOURCE = os.path.join(HARNESS_DIR, "standin_runner.py")


def pid_gone(pid):
    """Whether the process has ended: gone from /proc, or a zombie not yet
    reaped. It may vanish between any two looks, so the look is one read."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except OSError:      # ENOENT, or ESRCH when it vanished after the open
        return True


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class StandinRunner:
    """The stand-in runner installed as `quor-runner` in a folder of its own;
    pass `path` as the agent's runner (Agent(home, runner=standin.path)). Its
    mode is read at every start from mode.json beside it."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.path = os.path.join(directory, "quor-runner")
        shutil.copyfile(STANDIN_SOURCE, self.path)
        os.chmod(self.path, 0o755)
        self.set_mode("ok")

    def set_mode(self, mode, **kw):
        """"ok" (units_milli=), "fail" (code=, message=), "hang", "exit"
        (status=), "stderr", "oversize", "report"."""
        _write(os.path.join(self.dir, "mode.json"), json.dumps(dict(kw, mode=mode)))

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except OSError:
            return None

    def pid(self):
        """The process id of the last start, or None."""
        text = self._read("pid")
        return int(text) if text else None

    def starts(self):
        text = self._read("starts") or ""
        return len(text.splitlines())

    def report(self):
        text = self._read("report.json")
        return json.loads(text) if text else None

    def request(self):
        text = self._read("request.json")
        return json.loads(text) if text else None

    def alive(self):
        pid = self.pid()
        return pid is not None and not pid_gone(pid)

    def wait_started(self, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while self.starts() < count:
            if time.monotonic() > deadline:
                raise AssertionError("the runner was not started %d time(s)" % count)
            time.sleep(0.05)


class FakeSysClass:
    """A tmpfs over /sys/class (only inside the scenario's own mount
    namespace) holding the power supplies and hardware monitors a scenario
    sets; everything else under /sys/class is gone while it is mounted."""

    ROOT = "/sys/class"

    def __init__(self):
        if not inside_netns():
            raise AssertionError("FakeSysClass needs the scenario's own namespace")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "quor-sysclass", self.ROOT],
                       check=True)
        for d in ("power_supply", "hwmon", "net"):
            os.makedirs(os.path.join(self.ROOT, d), exist_ok=True)

    def power_supply(self, name, kind, online=None, capacity=None):
        """kind "Mains" (online 0/1) or "Battery" (capacity in percent)."""
        base = os.path.join(self.ROOT, "power_supply", name)
        _write(os.path.join(base, "type"), kind + "\n")
        if online is not None:
            _write(os.path.join(base, "online"), "%d\n" % online)
        if capacity is not None:
            _write(os.path.join(base, "capacity"), "%s\n" % capacity)

    def hwmon(self, name, temps_c):
        """Sensors of one monitor: {sensor number: degrees Celsius}."""
        base = os.path.join(self.ROOT, "hwmon", name)
        os.makedirs(base, exist_ok=True)
        for n, c in temps_c.items():
            _write(os.path.join(base, "temp%d_input" % n), "%d\n" % round(c * 1000))

    def remove(self, kind, name):
        shutil.rmtree(os.path.join(self.ROOT, kind, name), ignore_errors=True)


LOGINCTL = """#!/bin/sh
# Scripted loginctl of the test operator: records its arguments, prints the
# prepared answer and exits with the prepared status.
d="$(dirname "$0")"
echo "$*" >> "$d/loginctl.calls"
cat "$d/loginctl.out" 2>/dev/null
exit "$(cat "$d/loginctl.status" 2>/dev/null || echo 0)"
"""


class FakeLoginctl:
    """`loginctl` on the agent's PATH answering show-session with the idle
    hint the scenario sets; `env()` gives PATH and XDG_SESSION_ID for the agent."""

    def __init__(self, directory, session_id="7"):
        self.dir = directory
        self.session_id = session_id
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "loginctl")
        _write(path, LOGINCTL)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.set_active()

    def env(self, base_path=None):
        return {"PATH": self.dir + os.pathsep + (base_path or os.environ.get("PATH", "")),
                "XDG_SESSION_ID": self.session_id}

    def set_idle(self, seconds):
        """The person has been idle for `seconds`."""
        since_us = int((time.time() - seconds) * 1_000_000)
        self._answer("IdleHint=yes\nIdleSinceHint=%d\n" % since_us, 0)

    def set_active(self):
        self._answer("IdleHint=no\nIdleSinceHint=0\n", 0)

    def set_failing(self, status=1):
        self._answer("", status)

    def _answer(self, out, status):
        _write(os.path.join(self.dir, "loginctl.out"), out)
        _write(os.path.join(self.dir, "loginctl.status"), "%d\n" % status)

    def calls(self):
        try:
            with open(os.path.join(self.dir, "loginctl.calls")) as f:
                return f.read().splitlines()
        except OSError:
            return []
