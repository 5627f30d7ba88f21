"""The control endpoint with the real quor-core against the fake operator:
however many connections a client of the socket holds open, the device goes
on earning and a fresh client is answered."""

import json
import os
import resource
import shutil
import socket
import tempfile

from quorharness.agent import Agent, AgentHome, find_binary
from quorharness.namespace import StandinRunner
from quorharness.scenario import scenario

DESCRIPTOR_LIMIT = 1024
HELD = 1100      # more connections than quor-core has descriptors


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def own_descriptors_for(count):
    """This process needs `count` descriptors beyond its own few."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 256
    if soft != resource.RLIM_INFINITY and soft < want:
        check(hard == resource.RLIM_INFINITY or hard >= want,
              "the harness may open only %d descriptors" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def hold_connections(path, count):
    """`count` control connections that send nothing and stay open."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            held.append(s)
            s.connect(path)
    except BaseException:
        for s in held:
            s.close()
        raise
    return held


@scenario("control_idle_connections_leave_jobs_running", timeout=240)
def idle_connections_leave_jobs_running(op):
    """quor-core with 1,024 descriptors (soft and hard limit) and 1,100 idle
    control connections of one client held open: a fresh connection's
    `status` is answered, and an offered job runs to its result."""
    own_descriptors_for(HELD)
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.register(op, settings={"mode": "always_on"})
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        limited = ("--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT), "--",
                   find_binary("quor-core"), "--headless")
        with Agent(home, binary=shutil.which("prlimit"), args=limited, runner=standin.path,
                   op=op) as agent:
            agent.wait_ready()
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=30)
            sess.hint(model)
            sess.wait_cached(model.model_hash, timeout=120)
            held = hold_connections(agent.socket_path(), HELD)
            try:
                # Connections are accepted in the order they were made: this
                # answer comes only after quor-core has taken all the others.
                agent.call("status", timeout=60)
                job = op.new_job(home.device_id, model, json.dumps({"inputs": ["a", "b"]}).encode())
                sess.offer(job)
                sess.expect("accept", timeout=60)
                sess.grant(job)
                sess.verify_result(job, sess.expect("job_result", timeout=60))
                status = agent.call("status", timeout=60)["status"]
                check(status["jobs_completed"] == 1, "status %r" % status)
                check("Too many open files" not in agent.log_text(), "log: %s" % agent.log_tail())
            finally:
                for s in held:
                    s.close()
