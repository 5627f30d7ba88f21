#!/usr/bin/python3
"""Round-trip time of the control method "status" over quor-core's socket:
starts the built quor-core on a temporary data directory, sends the requests
one after another on one connection and prints the 50th and 99th percentile
against the 5 ms goal at the 99th.

Usage: control_status_latency.py /path/to/quor-core [requests]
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


def main():
    binary, n = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    tmp = tempfile.mkdtemp(prefix="qb-", dir="/tmp")
    data = os.path.join(tmp, "d")
    sock_name = "brelo-core-%s.sock" % hashlib.sha256(b"root").hexdigest()[:12]
    env = {"PATH": "/usr/bin:/bin", "USER": "root", "HOME": "/nonexistent", "QUOR_DATA_DIR": data}
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(1000):
            try:
                s.connect(os.path.join(data, sock_name))
                break
            except OSError:
                time.sleep(0.02)
        reader = s.makefile("rb")
        token = open(os.path.join(data, "control.token")).read()
        line = json.dumps({"id": 1, "token": token, "method": "status"}).encode() + b"\n"
        times = []
        for i in range(n + 50):
            t0 = time.perf_counter()
            s.sendall(line)
            reply = reader.readline()
            dt = time.perf_counter() - t0
            assert b'"ok":true' in reply, reply[:200]
            if i >= 50:  # warm-up
                times.append(dt * 1000)
        times.sort()
        p50, p99 = times[len(times) // 2], times[int(len(times) * 0.99)]
        print("status round trip over %d requests (agent idle): p50 %.3f ms, p99 %.3f ms" % (n, p50, p99))
        print("p99 against the 5 ms goal: %.2fx of the budget" % (p99 / 5.0))
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
