"""Helpers shared by the process-level suites that start the built quor-core:
its environment, its socket name and waiting for it to answer."""
import hashlib
import os
import socket
import time

USER = "root"
SOCKET = "brelo-core-%s.sock" % hashlib.sha256(USER.encode()).hexdigest()[:12]


def env_for(data_dir, **extra):
    """A minimal environment for quor-core; data_dir None leaves QUOR_DATA_DIR unset."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "USER": USER, "HOME": "/nonexistent"}
    if data_dir is not None:
        env["QUOR_DATA_DIR"] = str(data_dir)
    env.update(extra)
    return env


def wait_for(pred, what, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def answers(path):
    """True when something accepts connections on the Unix socket at path."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(str(path))
        return True
    except OSError:
        return False
