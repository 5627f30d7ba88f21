"""Jobs end to end: the real quor-core with the real, confined quor-runner (or
the stand-in runner where a runner must misbehave) against the fake operator,
each scenario in its own network namespace. A job earns only when the storage
received a document that passes the operator's own output check and the
signed result describes exactly what the storage served and received."""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from quorharness import net
from quorharness.account import json_response
from quorharness.agent import Agent, AgentHome, ControlCalls, find_binary, kill
from quorharness.namespace import StandinRunner, pid_gone
from quorharness.scenario import scenario

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
sys.path.insert(0, TOOLS)
import mint  # noqa: E402

BATCH = {"inputs": ["hello world", "the quick brown fox", "naïve café"]}
SPEECH = "a transcription job through the agent"


def check(cond, text):
    if not cond:
        raise AssertionError(text)


def registered(op, d, **state):
    home = AgentHome(os.path.join(d, "home"))
    home.register(op, settings={"mode": "always_on"}, **state)
    return home


def tool(name, jobs):
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, name), json.dumps(jobs)], check=True)


def folder_files(path):
    out = {}
    for root, _, names in os.walk(path):
        for n in names:
            full = os.path.join(root, n)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = f.read()
    return out


def bert_model(op, d, model_id="bert-e2e"):
    folder = os.path.join(d, "made-bert")
    tool("make_bert.py", [{"out": folder, "seed": 5}])
    return op.publish_model(model_id, folder_files(folder))


def installed_copy(d, binary=None):
    """quor-core copied into a folder of its own under d, as a package puts
    it there: the program's path and its bytes."""
    folder = os.path.join(d, "inst")
    os.mkdir(folder)
    program = os.path.join(folder, "quor-core")
    shutil.copy2(binary or find_binary("quor-core"), program)
    with open(program, "rb") as f:
        return program, f.read()


def cached_session(op, home, agent, model):
    sess = op.engine.accept(timeout=60)
    sess.handshake(heartbeat_interval_s=1)
    sess.hint(model)
    sess.wait_cached(model.model_hash, timeout=120)
    return sess


def run_offer(sess, job):
    sess.offer(job)
    sess.expect("accept", timeout=60)
    sess.grant(job)


def wait_gone(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pid_gone(pid):
            return True
        time.sleep(0.02)
    return False


def proofs_fresh_and_replay_refused(op, stored):
    """The device's proofs for one lease: the GET names the bare path of a URL
    with a query, the PUT carries the body's digest, every nonce is a fresh
    16-byte value; the GET's proof sent again is refused by the storage."""
    entries = [e for e in op.storage.log if e["path"] in (stored.input_path, stored.output_path)]
    get = next(e for e in entries if e["method"] == "GET")
    check("?" in get["target"] and get["proof"]["path"] == stored.input_path, "GET %r" % get)
    put = next(e for e in entries if e["method"] == "PUT")
    check(len(put["proof"].get("body_sha256", b"")) == 32, "PUT proof %r" % put["proof"])
    nonces = [p["nonce"] for p in stored.proofs]
    check(len(nonces) >= 2 and len(set(nonces)) == len(nonces) and all(len(n) == 16 for n in nonces),
          "nonces %r" % nonces)
    header = next(v for k, v in get["headers"] if k.lower() == "quor-lease-proof")
    before = len(op.storage.violations)
    req = urllib.request.Request(op.storage.base_url() + get["target"], headers={"Quor-Lease-Proof": header})
    try:
        urllib.request.urlopen(req, timeout=10)
        status = 200
    except urllib.error.HTTPError as e:
        status = e.code
    check(status == 403, "replayed proof answered %d" % status)
    refused = op.storage.violations[before:]
    check(len(refused) == 1 and "proof nonce reused" in refused[0], "replay: %r" % refused)
    del op.storage.violations[before:]       # the replay was ours, not the device's


@scenario("job_embedding_earns", timeout=300)
def embedding_earns(op):
    """Offer, accept, grant, GET with a verified proof, PUT with a verified
    proof and a conforming document, JobResult matching the storage, receipt."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = bert_model(op, d)
        with Agent(home, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            batch = json.dumps(BATCH, ensure_ascii=False).encode()
            job = op.new_job(home.device_id, model, batch)
            run_offer(sess, job)
            result = sess.expect("job_result", timeout=120)
            claims = sess.verify_result(job, result)
            op.storage.check_output(job.stored, model.model_id, expected_items=3)
            check(claims.get("units_device", 0) > 0, "no units in %r" % claims)
            sess.receipt(job)
            proofs_fresh_and_replay_refused(op, job.stored)
            status = agent.call("status")["status"]
            check(status["jobs_completed"] == 1, "status %r" % status)
            check(status.get("backend") == mint.TENSOR_RUNTIME + "-cpu", "backend %r" % status.get("backend"))
            check(status.get("sandbox") in ("LinuxUserns", "LinuxSeccompLandlock"), "sandbox %r" % status)


@scenario("job_accepted_offer_holds_an_upgrade", timeout=300)
def accepted_offer_holds_an_upgrade(op):
    """A new program file while an accepted offer waits for its lease grant:
    the agent, which starts the new program only when no work holds it,
    waits for the grant and runs the job to its result; then the new program
    takes the same process's place and connects again."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = bert_model(op, d)
        program, _ = installed_copy(d)
        with Agent(home, binary=program, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            sess.offer(job)
            sess.expect("accept", timeout=60)
            shutil.copy2(program, program + ".new")
            os.rename(program + ".new", program)
            agent.wait_log("program file %s was replaced; ending once no job runs" % program, timeout=60)
            # The agent asks every 0.5 s whether work holds it: an accepted
            # offer must, for longer than that.
            time.sleep(2)
            sess.grant(job)
            sess.verify_result(job, sess.expect("job_result", timeout=120))
            op.storage.check_output(job.stored, model.model_id, expected_items=3)
            sess.receipt(job)
            again = op.engine.accept(timeout=60)
            again.handshake(heartbeat_interval_s=1)
            check(agent.proc.poll() is None, "the agent ended")
            check(os.stat("/proc/%d/exe" % agent.proc.pid).st_ino == os.stat(program).st_ino,
                  "the new program does not run")


def put_program(path, data):
    """A new program file at path, put there in one rename as a package does."""
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.chmod(path + ".new", 0o755)
    os.rename(path + ".new", path)


def gated_program(d, then):
    """A new quor-core that is slow to tell its version: asked it, it leaves
    "checking" in d and goes on once "go" lies there; then it runs `then`
    with its arguments."""
    return ("#!/bin/sh\nif [ \"$1\" = version ]; then\n  : > '%s'\n"
            "  while [ ! -e '%s' ]; do sleep 0.02; done\nfi\nexec %s \"$@\"\n"
            % (os.path.join(d, "checking"), os.path.join(d, "go"), then)).encode()


def wait_file(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        check(time.monotonic() < deadline, "%s never appeared" % path)
        time.sleep(0.02)


def touch(path):
    open(path, "w").close()


@scenario("job_upgrade_starts_only_the_file_it_checked", timeout=300)
def upgrade_starts_only_the_file_it_checked(op):
    """A cut program renamed over quor-core's program file while the new file
    before it is being checked is not started: the agent judges the file
    that stands there now, refuses it and keeps running and answering."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        program, whole = installed_copy(d)
        running = os.stat(program).st_ino
        with Agent(home, binary=program, op=op) as agent:
            agent.wait_ready()
            put_program(program, gated_program(d, "/bin/echo quor-core 9.9.9"))
            wait_file(os.path.join(d, "checking"))
            put_program(program, whole[:len(whole) // 3])
            touch(os.path.join(d, "go"))
            agent.wait_log("program file %s changed while it was checked; judging it again" % program,
                           timeout=60)
            agent.wait_log("not starting the new program file: %s: " % program, timeout=60)
            check(agent.proc.poll() is None, "the agent ended")
            check(agent.call("status")["status"] is not None, "no status")
            check(os.stat("/proc/%d/exe" % agent.proc.pid).st_ino == running, "another program runs")


@scenario("job_upgrade_waits_for_an_offer_accepted_during_its_check", timeout=300)
def upgrade_waits_for_an_offer_accepted_during_its_check(op):
    """An offer accepted while the new program file is being checked holds
    the start as any work does: the job is granted, runs to its result, and
    only then does the new program take the agent's place."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        real = find_binary("quor-core")
        program, _ = installed_copy(d, real)
        with Agent(home, binary=program, runner=standin.path, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            put_program(program, gated_program(d, real))
            wait_file(os.path.join(d, "checking"))
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            sess.offer(job)
            sess.expect("accept", timeout=60)
            touch(os.path.join(d, "go"))
            agent.wait_log("work began while the new program file was checked", timeout=60)
            sess.grant(job)
            sess.verify_result(job, sess.expect("job_result", timeout=60))
            sess.receipt(job)
            again = op.engine.accept(timeout=60)
            again.handshake(heartbeat_interval_s=1)
            check(agent.proc.poll() is None, "the agent ended")
            # The new program file, a script, handed over to the built program.
            check(os.stat("/proc/%d/exe" % agent.proc.pid).st_ino == os.stat(real).st_ino,
                  "the new program does not run")


@scenario("job_upgrade_a_fifo_at_the_program_path", timeout=300)
def upgrade_a_fifo_at_the_program_path(op):
    """A FIFO that nobody writes renamed over quor-core's program file is
    refused without waiting on it: the agent keeps answering and sending its
    heartbeats, follows the complete program put there afterwards, and ends
    in order on SIGINT."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        program, whole = installed_copy(d)
        agent = Agent(home, binary=program, op=op)
        try:
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=1)
            os.mkfifo(program + ".fifo", 0o755)
            os.rename(program + ".fifo", program)
            agent.wait_log("not starting the new program file: %s: not a regular file" % program, timeout=60)
            check(agent.call("status", timeout=10)["status"] is not None, "no status")
            for _ in range(3):
                sess.expect("heartbeat", timeout=30, skip=())
            put_program(program, whole)
            again = op.engine.accept(timeout=60)
            again.handshake(heartbeat_interval_s=1)
            check(agent.proc.poll() is None, "the agent ended")
            check(os.stat("/proc/%d/exe" % agent.proc.pid).st_ino == os.stat(program).st_ino,
                  "the new program does not run")
        finally:
            status = agent.stop()
        check(status == 0, "ended with status %r on SIGINT" % status)


@scenario("job_upgrade_declines_an_offer_while_it_hands_over", timeout=300)
def upgrade_declines_an_offer_while_it_hands_over(op):
    """An offer that comes while the agent hands its place to a new program
    (held there by the test build's pause, as a slow disk holds the save
    before the start) is declined as busy, never accepted and then lost:
    the new program takes the same process's place, connects again and runs
    the next offer to its result."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        program, _ = installed_copy(d)
        with Agent(home, binary=program, runner=standin.path, env={"QUOR_TEST_SWITCH_PAUSE_MS": "8000"},
                   op=op) as agent:
            sess = cached_session(op, home, agent, model)
            shutil.copy2(program, program + ".new")
            os.rename(program + ".new", program)
            agent.wait_log("starting the new program file %s" % program, timeout=60)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            sess.offer(job)
            declined = sess.expect("decline", timeout=30)
            check(declined.job_id == job.job_id and declined.reason == 1, "decline %r" % declined)
            again = cached_session(op, home, agent, model)
            check(agent.proc.poll() is None, "the agent ended")
            check(os.stat("/proc/%d/exe" % agent.proc.pid).st_ino == os.stat(program).st_ino,
                  "the new program does not run")
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            run_offer(again, job)
            again.verify_result(job, again.expect("job_result", timeout=60))


@scenario("job_late_grant_refused", timeout=240)
def late_grant_refused(op):
    """The grant of an accepted offer that comes after the offer's deadline
    is refused, even before the next heartbeat: the device has taken the next
    offer meanwhile, and only that job runs."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        with Agent(home, runner=standin.path, op=op) as agent:
            sess = op.engine.accept(timeout=60)
            sess.handshake(heartbeat_interval_s=30)
            sess.hint(model)
            sess.wait_cached(model.model_hash, timeout=120)
            late = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            deadline = op.engine.clock() + 8000
            sess.offer(late, deadline_ms=deadline)
            sess.expect("accept", timeout=60)
            while op.engine.clock() <= deadline + 500:
                time.sleep(0.1)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            run_offer(sess, job)
            sess.grant(late)
            sess.verify_result(job, sess.expect("job_result", timeout=60))
            agent.wait_log("ignoring lease grant (no input fetched): lease grant after the deadline of the offer "
                           "for job %s" % late.job_id)
            check(not any(e["path"] == late.stored.input_path for e in op.storage.log),
                  "the late grant's input was fetched")


def wait_no_job(agent, timeout=60):
    deadline = time.monotonic() + timeout
    while agent.call("status")["status"]["job"] is not None:
        check(time.monotonic() < deadline, "a job is still current")
        time.sleep(0.05)


def midday_tz():
    """A TZ value that puts the local time near noon now, and the local day
    index under it as quor-core counts it: a scenario about today's work is
    hours away from a local midnight."""
    now_min = int(time.time()) // 60
    offset_h = 12 - (now_min // 60) % 24  # local time = UTC + offset_h
    minute_of_day = (now_min + offset_h * 60) % 1440
    return "QUOR%+d" % -offset_h, (now_min - minute_of_day) // 1440


def wait_decision(agent, decision, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        got = agent.call("status")["status"]["decision"]
        if got == decision:
            return
        check(time.monotonic() < deadline, "decision %r, not %r" % (got, decision))
        time.sleep(0.1)


def capped_home(op, d, cap_hours, worked_s):
    """A registered device whose day (local noon) has worked_s of work
    counted under a daily cap of cap_hours; the TZ value that makes its day
    today, and the stand-in runner and model that its jobs use."""
    tz, today = midday_tz()
    home = AgentHome(os.path.join(d, "home"))
    home.register(op, settings={"mode": "always_on", "daily_cap_hours": cap_hours},
                  worked_day=today, worked_today_s=worked_s)
    model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
    standin = StandinRunner(os.path.join(d, "runner"))
    return home, tz, model, standin


def cap_binds_after_a_restart(op, home, tz, model, standin):
    """quor-core started again: the daily cap binds, and an offer is declined."""
    with Agent(home, runner=standin.path, env={"TZ": tz}, op=op) as again:
        again.wait_ready()
        wait_decision(again, CAPPED)
        sess = op.engine.accept(timeout=60)
        sess.handshake(heartbeat_interval_s=1)
        job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
        sess.offer(job)
        declined = sess.expect("decline", timeout=30)
        check(declined.reason == 4, "decline %r" % declined)


CAPPED = {"state": "pause", "reason": "daily_cap_reached"}


def daily_cap_binds_after(op, end, cap_hours, worked_s, job_s):
    """A job takes the day's worked time (worked_s before it) to the daily
    cap; `end` ends quor-core in the middle of the day and it is started
    again: the cap still binds, and the next offer is declined."""
    with tempfile.TemporaryDirectory() as d:
        home, tz, model, standin = capped_home(op, d, cap_hours, worked_s)
        standin.set_mode("ok", delay_s=job_s)
        agent = Agent(home, runner=standin.path, env={"TZ": tz}, op=op)
        try:
            sess = cached_session(op, home, agent, model)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            run_offer(sess, job)
            sess.verify_result(job, sess.expect("job_result", timeout=60))
            wait_decision(agent, CAPPED)
        finally:
            end(agent)
            agent.stop()
        cap_binds_after_a_restart(op, home, tz, model, standin)


@scenario("job_daily_cap_binds_after_a_crash", timeout=300)
def daily_cap_binds_after_a_crash(op):
    """SIGKILL, as a crash or a power cut: one second below a cap of one hour
    before the job, so the day's whole minutes change."""
    daily_cap_binds_after(op, kill, 1.0, 3599, 1.5)


def terminated(agent):
    """SIGTERM, as a logout or a shutdown ends quor-core: it ends in order."""
    agent.stopping = True
    agent.proc.send_signal(signal.SIGTERM)
    status = agent.proc.wait(timeout=30)
    check(status == 0, "ended with status %r on SIGTERM" % status)


@scenario("job_daily_cap_binds_after_sigterm", timeout=300)
def daily_cap_binds_after_sigterm(op):
    """SIGTERM: the job brings the day to a cap of 0.99 h (3,564 s) without
    the day's whole minutes changing (59 before and after), so only the
    save on the way out keeps the worked time."""
    daily_cap_binds_after(op, terminated, 0.99, 3558, 6)


@scenario("job_daily_cap_binds_after_a_job_that_ends_during_a_stop", timeout=300)
def daily_cap_binds_after_a_job_that_ends_during_a_stop(op):
    """SIGTERM while a job runs, and the job ends while the agent stops (the
    test build's pause keeps the stop going): its result reaches the engine,
    quor-core ends in order, and its worked time is kept with the rest, so
    the cap of 0.99 h (3,564 s, reached without the whole minutes changing)
    binds after the restart."""
    with tempfile.TemporaryDirectory() as d:
        home, tz, model, standin = capped_home(op, d, 0.99, 3558)
        standin.set_mode("ok", delay_s=6)
        agent = Agent(home, runner=standin.path, env={"TZ": tz, "QUOR_TEST_STOP_PAUSE_MS": "15000"}, op=op)
        try:
            sess = cached_session(op, home, agent, model)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            run_offer(sess, job)
            deadline = time.monotonic() + 60
            while agent.call("status")["status"]["job"] is None:
                check(time.monotonic() < deadline, "the job never ran")
                time.sleep(0.05)
            agent.stopping = True
            agent.proc.send_signal(signal.SIGTERM)
            sess.verify_result(job, sess.expect("job_result", timeout=60))
            status = agent.proc.wait(timeout=60)
            check(status == 0, "ended with status %r on SIGTERM" % status)
            agent.wait_log("stopping on SIGTERM; worked time saved", timeout=10)
        finally:
            agent.stop()
        cap_binds_after_a_restart(op, home, tz, model, standin)


@scenario("job_transcription_earns", timeout=300)
def transcription_earns(op):
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        folder = os.path.join(d, "made-speech")
        raw, flac = os.path.join(d, "speech.raw"), os.path.join(d, "speech.flac")
        tool("make_whisper.py", [{"out": folder, "seed": 12}, {"audio": raw, "flac": flac, "speech": SPEECH}])
        model = op.publish_model("speech-e2e", folder_files(folder), input_format=mint.INPUT_FLAC)
        with open(flac, "rb") as f:
            audio = f.read()
        with Agent(home, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            job = op.new_job(home.device_id, model, audio, input_format=mint.INPUT_FLAC, unit_type="audio_sec")
            run_offer(sess, job)
            sess.verify_result(job, sess.expect("job_result", timeout=180))
            op.storage.check_output(job.stored, model.model_id)
            agent.call("status")


@scenario("job_input_integrity_and_upload_failure", timeout=300)
def input_integrity_and_upload_failure(op):
    """One byte too many, one byte changed: Abandon 4 and nothing uploaded; an
    input redirect is not followed: Abandon 3; an upload answered 500:
    Abandon 3 and never a JobResult."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = bert_model(op, d)
        batch = json.dumps(BATCH).encode()
        with Agent(home, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            for knob, log in (("extra_byte", "input rejected: input larger than the envelope says"),
                              ("wrong_byte", "input rejected: input SHA-256 differs from the envelope")):
                job = op.new_job(home.device_id, model, batch)
                op.storage.input_knob(job.stored, knob)
                run_offer(sess, job)
                ab = sess.expect("abandon", timeout=60)
                check(ab.reason == 4, "%s: abandon %r" % (knob, ab))
                agent.wait_log(log, timeout=30)
                check(job.stored.output is None, "%s: output uploaded" % knob)
            # A redirect is not followed: the proof never goes anywhere else.
            job = op.new_job(home.device_id, model, batch)
            op.storage.redirect(job.stored, "input", "/elsewhere/in")
            run_offer(sess, job)
            ab = sess.expect("abandon", timeout=60)
            check(ab.reason == 3, "redirect: abandon %r" % ab)
            agent.wait_log("input fetch failed: http: input GET 302 Found", timeout=30)
            check(not any(e.get("path") == "/elsewhere/in" for e in op.storage.log), "redirect followed")

            job = op.new_job(home.device_id, model, batch)
            op.storage.output_status(job.stored, 500)
            run_offer(sess, job)
            ab = sess.expect("abandon", timeout=120)
            check(ab.reason == 3, "upload 500: abandon %r" % ab)
            agent.wait_log("output PUT failed: http: output PUT 500 Internal Server Error", timeout=30)


# What a transfer after an abandoned connect may take at most: one that
# moves only on the HTTP client's timers takes its whole connect timeout,
# 10 s, or twice that for two requests.
PROMPT_S = 5


def wallets_over_a_fresh_connection(op, agent):
    """One `wallets` call whose answer closes its connection, so that no
    call reuses one; returns its duration in seconds."""
    acct = op.account
    answer = json_response(200, {"data": []})
    answer.close = True
    acct.script("GET", "/v1/wallets", answer)
    before = acct.listener.connections
    started = time.monotonic()
    result = agent.call("wallets")
    took = time.monotonic() - started
    check(result == {"data": []}, "wallets %r" % result)
    check(acct.listener.connections > before, "a wallets call over a kept connection")
    return took


@scenario("job_unanswered_input_host_leaves_later_transfers_prompt", timeout=240)
def unanswered_input_host_leaves_later_transfers_prompt(op):
    """A job whose input host never completes the connect is abandoned once
    the client gives the connect up; right after it, a normal job runs to
    its result and `wallets` calls over fresh connections (the first one
    refreshing the access token) are answered, each well within the connect
    timeout. Two rounds: the connection given up must leave no later
    transfer waiting for the client's timers."""
    with tempfile.TemporaryDirectory() as d, net.Unanswered() as silent:
        rt = op.account.issue_tokens()["refresh_token"]
        home = registered(op, d, refresh_token_sealed=base64.b64encode(rt.encode()).decode())
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        batch = json.dumps(BATCH).encode()
        took = []
        with Agent(home, runner=standin.path, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            for n in (1, 2):
                job = op.new_job(home.device_id, model, batch)
                job.input_url = silent.url(job.stored.input_path)
                run_offer(sess, job)
                ab = sess.expect("abandon", timeout=60)
                check(ab.job_id == job.job_id and ab.reason == 3, "abandon %r" % ab)
                job = op.new_job(home.device_id, model, batch)
                run_offer(sess, job)
                started = time.monotonic()
                result = sess.expect("job_result", timeout=60)
                took.append(("round %d job" % n, time.monotonic() - started))
                sess.verify_result(job, result)
                for i in (1, 2, 3):
                    took.append(("round %d wallets %d" % (n, i), wallets_over_a_fresh_connection(op, agent)))
        given_up = agent.log_text().count("input fetch failed: http: connection failed: ")
        check(given_up == 2, "%d input connects given up, expected 2" % given_up)
        check(all(s < PROMPT_S for _, s in took),
              "transfers after a given-up connect: " + ", ".join("%s %.2f s" % t for t in took))


@scenario("job_unresolvable_input_host_leaves_other_transfers_prompt", timeout=240)
def unresolvable_input_host_leaves_other_transfers_prompt(op):
    """A job whose input host name is still being looked up when the
    client's 10 s connect timeout gives the fetch up (the name server takes
    queries and never answers; a lookup takes 30 s) is abandoned at the
    timeout, not at the lookup's end. `wallets` calls sent all along by
    control clients are each answered within 1 s, a normal job after it runs
    promptly, and quor-core stops in order while the lookup it left behind
    still runs."""
    with tempfile.TemporaryDirectory() as d, net.DeafResolver(d, timeout_s=30):
        rt = op.account.issue_tokens()["refresh_token"]
        home = registered(op, d, refresh_token_sealed=base64.b64encode(rt.encode()).decode())
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        batch = json.dumps(BATCH).encode()
        with Agent(home, runner=standin.path, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            agent.call("wallets")  # the access token is fresh before the clock starts
            calls = ControlCalls(agent, "wallets")
            try:
                job = op.new_job(home.device_id, model, batch)
                job.input_url = job.input_url.replace("127.0.0.1", "input.deaf.test", 1)
                offered = time.monotonic()
                run_offer(sess, job)
                ab = sess.expect("abandon", timeout=60)
                abandoned_after = time.monotonic() - offered
                check(ab.job_id == job.job_id and ab.reason == 3, "abandon %r" % ab)
                time.sleep(2)  # the calls go on past the give-up
            finally:
                took = calls.stop()
            job = op.new_job(home.device_id, model, batch)
            run_offer(sess, job)
            started = time.monotonic()
            result = sess.expect("job_result", timeout=60)
            job_took = time.monotonic() - started
            sess.verify_result(job, result)
            status = agent.stop()  # the lookup left behind runs until 30 s after the offer
            stopped_after = time.monotonic() - offered
        check(abandoned_after < 16, "abandoned %.1f s after the offer: at the lookup's end" % abandoned_after)
        check(len(took) >= 20, "only %d wallets calls" % len(took))
        check(max(took) < 1.0, "wallets calls beside the lookup: slowest %.2f s of %d" % (max(took), len(took)))
        check(job_took < PROMPT_S, "the next job took %.2f s" % job_took)
        check(status == 0 and stopped_after < 30,
              "quor-core stopped with status %r %.1f s after the offer" % (status, stopped_after))
        log = agent.log_text()
        check(log.count("input fetch failed: http: connection failed: Resolving timed out") == 1,
              "the given-up lookup in the log: " + agent.log_tail())


@scenario("job_confinement_revocation_and_pause", timeout=240)
def confinement_revocation_and_pause(op):
    """The confinement report from inside a job shows the cleaned environment,
    limits, namespaces and descriptors; heartbeats say load 1.0 while a job
    runs; a revocation kills the running runner and the session drops the
    task's message; a pause kills it too and the job is abandoned as
    pre-empted."""
    from quorharness.namespace import FakeSysClass
    sysc = FakeSysClass()
    sysc.power_supply("AC", "Mains", online=1)
    sysc.power_supply("BAT0", "Battery", capacity=80)
    with tempfile.TemporaryDirectory() as d:
        home = AgentHome(os.path.join(d, "home"))
        home.register(op, settings={"mode": "always_on", "never_on_battery": True})
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        standin.set_mode("report")
        with Agent(home, runner=standin.path, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            run_offer(sess, job)
            sess.verify_result(job, sess.expect("job_result", timeout=60))
            with open(os.path.join(standin.dir, "report.json")) as f:
                report = json.load(f)
            check(report["argv"] == ["run"], "argv %r" % report["argv"])
            check(report["fds"][:3] == [0, 1, 2] and len(report["fds"]) <= 4, "fds %r" % report["fds"])
            check(report["data_limit"] == 8589934592 and report["core_limit"] == 0, "limits %r" % report)
            check(report["no_new_privs"] == "1" and report["nice"] == 10, "privileges %r" % report)
            check(set(report["env"]) <= {"PATH", "LANG", "TZ", "TEMP", "TMP", "QUOR_LOG", "QUOR_BACKTRACE"},
                  "environment %r" % sorted(report["env"]))
            check(report["namespaces"]["net"] != os.readlink("/proc/self/ns/net")
                  or not os.path.exists("/proc/sys/user/max_user_namespaces"), "network namespace shared")

            standin.set_mode("hang")
            job = start_hanging(op, sess, home, model, standin)
            # Heartbeats sent before the job started (load 0.0) may still be
            # queued here; one with the running job's load must follow them.
            loads = []
            deadline = time.monotonic() + 60
            while not loads or loads[-1] != 1.0:
                check(time.monotonic() < deadline, "heartbeat loads %r during the run" % loads[-10:])
                loads.append(sess.expect("heartbeat", timeout=30, skip=()).load)
            pid = standin.pid()
            sess.revoke(job)
            check(wait_gone(pid), "runner still running after the revocation")
            sess.expect("heartbeat", timeout=30, skip=())  # and no message for the revoked lease
            # The job is current until its task has reported: only then is
            # the next offer taken.
            wait_no_job(agent)

            # Going on battery pauses the work: the run ends too, and that job
            # is abandoned as pre-empted (the governor looks every 500 ms).
            job = start_hanging(op, sess, home, model, standin)
            pid = standin.pid()
            sysc.power_supply("AC", "Mains", online=0)
            check(wait_gone(pid), "runner still running after the pause")
            ab = sess.expect("abandon", timeout=60)
            check(ab.reason == 1 and ab.job_id == job.job_id, "abandon %r" % ab)


@scenario("job_runner_ended_at_the_lease_deadline", timeout=240)
def runner_ended_at_the_lease_deadline(op):
    """A runner that never answers holds the device no longer than the job's
    lease: at its deadline quor-core kills it and abandons the job, and the
    next offer is accepted."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = op.publish_model("m-standin", {"model.safetensors": os.urandom(1000)})
        standin = StandinRunner(os.path.join(d, "runner"))
        standin.set_mode("hang")
        with Agent(home, runner=standin.path, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode(), lease_ms=8_000)
            run_offer(sess, job)
            wait_file(os.path.join(standin.dir, "request.json"), timeout=30)
            pid = standin.pid()
            ab = sess.expect("abandon", timeout=60)
            check(ab.job_id == job.job_id and ab.reason == 3, "abandon %r" % ab)
            check(wait_gone(pid), "runner still running after the lease deadline")
            agent.wait_log("runner still running at the lease deadline, ended: lease expired", timeout=30)
            standin.set_mode("ok")
            nxt = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            run_offer(sess, nxt)
            sess.verify_result(nxt, sess.expect("job_result", timeout=60))


def start_hanging(op, sess, home, model, standin):
    """Grants a job and waits until the stand-in runner has read it."""
    request = os.path.join(standin.dir, "request.json")
    if os.path.exists(request):
        os.unlink(request)
    job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
    run_offer(sess, job)
    deadline = time.monotonic() + 30
    while not os.path.exists(request):
        check(time.monotonic() < deadline, "runner never started")
        time.sleep(0.02)
    return job


@scenario("job_refused_bundle", timeout=300)
def refused_bundle(op):
    """A cached bundle changed on disk: quor-runner refuses it, the model
    leaves the cache, a heartbeat without it comes before the Abandon 3."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = bert_model(op, d)
        with Agent(home, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            weights = os.path.join(home.dir, "models", model.model_hash.hex(), "model.safetensors")
            with open(weights, "r+b") as f:
                f.seek(1000)
                b = f.read(1)
                f.seek(1000)
                f.write(bytes([b[0] ^ 1]))
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            run_offer(sess, job)
            while True:
                r = sess.recv(timeout=60)
                check(r is not None, "connection ended before the abandon")
                check(r.kind != "abandon", "abandon before a heartbeat without the refused model")
                if r.kind == "heartbeat" and not any(m.model_hash == model.model_hash
                                                     for m in r.body.cached_models):
                    break
            ab = sess.expect("abandon", timeout=30)
            check(ab.reason == 3, "abandon %r" % ab)
            agent.wait_log("model bundle refused by the runner: ", timeout=30)
            check(not os.path.exists(os.path.dirname(weights)), "refused model kept on disk")


@scenario("job_tls12_storage_earns", timeout=300, storage_tls12_only=True)
def tls12_storage_earns(op):
    """Job storage that offers only TLS 1.2: the input is fetched and the
    output stored over it, and the job earns."""
    with tempfile.TemporaryDirectory() as d:
        home = registered(op, d)
        model = bert_model(op, d)
        with Agent(home, op=op) as agent:
            sess = cached_session(op, home, agent, model)
            job = op.new_job(home.device_id, model, json.dumps(BATCH).encode())
            check(job.input_url.startswith("https://"), "input %r" % job.input_url)
            run_offer(sess, job)
            result = sess.expect("job_result", timeout=120)
            sess.verify_result(job, result)
            op.storage.check_output(job.stored, model.model_id, expected_items=3)
            check(agent.call("status")["status"]["jobs_completed"] == 1, "the job was not counted as completed")
