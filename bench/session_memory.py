#!/usr/bin/python3
"""Resident memory of quor-core over one long engine session: short jobs one
after another (offer, accept, grant, input GET with a proof, the stand-in
runner, output PUT, JobResult, receipt) against the fake operator, all in a
user, mount and network namespace of its own. Prints quor-core's resident
size, descriptors and threads at 100, 1,000, 2,000, 5,000 and 10,000 jobs
(and at the last job), then the growth from 2,000 jobs to the last against
the goal of at most 1 MiB.

Each offer is due 10 s after it is made and each lease lasts 30 s. The job
book keeps a finished job for 10 minutes past its offer's deadline (a
repeated offer is refused meanwhile), so memory levels off only after about
10 minutes of jobs: with job_seconds 0 (65 to 110 ms a job here) that is
past 6,000 jobs, with job_seconds 0.25 before 2,000.

Usage: session_memory.py BUILD_DIR [jobs [job_seconds]]
  BUILD_DIR    a test-operator build, e.g. build/test-operator (its
               quor-core is used; the jobs run in the stand-in runner)
  jobs         how many jobs, 10000 by default
  job_seconds  how long the stand-in runner takes over each job, 0 by
               default (10,000 jobs: about 15 minutes; 0.25: about an hour)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "tests", "harness")
sys.path.insert(0, HARNESS)

from quorharness.agent import Agent, AgentHome  # noqa: E402
from quorharness.fake_operator import Operator  # noqa: E402
from quorharness.namespace import StandinRunner  # noqa: E402
from quorharness.scenario import IN_NETNS, PYTHON, inside_netns  # noqa: E402

POINTS = (100, 1000, 2000, 5000, 10000)
BATCH = json.dumps({"inputs": ["hello world", "the quick brown fox"]}).encode()
GOAL_KIB = 1024
OFFER_DUE_MS = 10_000
LEASE_MS = 30_000


def sample(pid):
    """Resident KiB, anonymous resident KiB, threads and open descriptors."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return (int(fields["VmRSS"][0]), int(fields["RssAnon"][0]), int(fields["Threads"][0]),
            len(os.listdir("/proc/%d/fd" % pid)))


def one_job(op, sess, home, model):
    job = op.new_job(home.device_id, model, BATCH, lease_ms=LEASE_MS)
    sess.offer(job, deadline_ms=op.clock() + OFFER_DUE_MS)
    sess.expect("accept", timeout=60)
    sess.grant(job)
    sess.verify_result(job, sess.expect("job_result", timeout=60))
    sess.receipt(job)


def measure(jobs, job_seconds):
    points = sorted({p for p in POINTS if p <= jobs} | {jobs})
    figures = {}
    with tempfile.TemporaryDirectory() as d, Operator() as op:
        home = AgentHome(os.path.join(d, "home"))
        home.register(op, settings={"mode": "always_on"})
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        standin.set_mode("ok", delay_s=job_seconds)
        with Agent(home, runner=standin.path, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=1)
            sess.hint(model)
            sess.wait_cached(model.model_hash, timeout=120)
            started = time.monotonic()
            for n in range(1, jobs + 1):
                one_job(op, sess, home, model)
                if n not in points:
                    continue
                # The next heartbeat comes after the receipt was read and the
                # job book swept.
                sess.expect("heartbeat", timeout=30, skip=())
                figures[n] = sample(agent.proc.pid)
                rss, anon, threads, fds = figures[n]
                print("%6d jobs  %6.1f s  RSS %7.1f MiB  anon %7.1f MiB  threads %3d  descriptors %3d"
                      % (n, time.monotonic() - started, rss / 1024, anon / 1024, threads, fds), flush=True)
        if op.violations:
            raise SystemExit("protocol violations: " + "; ".join(op.violations[:5]))
    return points, figures


def report(points, figures):
    last = points[-1]
    if 2000 in figures and last > 2000:
        grown = figures[last][0] - figures[2000][0]
        print("growth from 2,000 to %d jobs: %+.0f KiB (%+.3f KiB a job), %.2fx of the %d KiB goal"
              % (last, grown, grown / (last - 2000), grown / GOAL_KIB, GOAL_KIB))
    first = points[0]
    if last > first:
        grown = figures[last][0] - figures[first][0]
        print("growth from %d to %d jobs: %+.0f KiB (%+.3f KiB a job)"
              % (first, last, grown, grown / (last - first)))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    job_seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    if not inside_netns():
        # The fake operator listens on the test-operator build's fixed ports:
        # only in a network namespace of its own.
        env = dict(os.environ, PYTHONPATH=HARNESS, PYTHONDONTWRITEBYTECODE="1")
        args = [IN_NETNS, PYTHON, os.path.abspath(__file__), build, str(jobs), str(job_seconds)]
        sys.exit(subprocess.run(args, env=env).returncode)
    os.environ["QUOR_BINARY_DIR"] = build
    print("quor-core of %s: %d jobs of the stand-in runner (%g s each) on one session"
          % (build, jobs, job_seconds), flush=True)
    report(*measure(jobs, job_seconds))


if __name__ == "__main__":
    main()
