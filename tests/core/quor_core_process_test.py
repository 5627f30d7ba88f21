#!/usr/bin/python3
"""Process-level checks of the quor-core program: command words, exit
statuses, the files and modes of the data directory, the second-instance
refusal, the pinning warnings and the log colour rule.

Usage: quor_core_process_test.py /path/to/quor-core
"""
import ctypes
import hashlib
import json
import os
import pty
import random
import resource
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from core_process import SOCKET, USER, answers, env_for, wait_for

QUOR_CORE = None
NO_SIGNALFD = None  # a library that makes signalfd() fail, for LD_PRELOAD
VERSION_LINE = ("quor-core 0.2.1 (protocol quor.node.v1; "
                "BRELO-BUILD-INFO dev-trust=no channel=release)\n")
class Agent:
    """One running quor-core; stopped with SIGINT."""

    def __init__(self, data_dir, args=(), env=None, **popen):
        self.data_dir = data_dir
        self.proc = subprocess.Popen([QUOR_CORE, *args], env=env or env_for(data_dir), **popen)
        wait_for(lambda: answers(os.path.join(data_dir, SOCKET)) or self.proc.poll() is not None,
                 "the control socket")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=10)


class QuorCore(unittest.TestCase):
    def setUp(self):
        # Short paths: a socket path must fit in 108 bytes.
        self.tmp = tempfile.mkdtemp(prefix="qc-", dir="/tmp")
        self.dir = os.path.join(self.tmp, "d")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_core(self, *args, env=None, **kw):
        return subprocess.run([QUOR_CORE, *args], env=env or env_for(self.dir), capture_output=True,
                              text=True, timeout=30, **kw)

    def log(self):
        with open(os.path.join(self.dir, "logs", "core.log")) as f:
            return f.read()

    def log_so_far(self):
        """The log; empty before the agent made it."""
        try:
            return self.log()
        except FileNotFoundError:
            return ""

    def test_version_does_nothing_else(self):
        r = self.run_core("version", "--headless")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, VERSION_LINE, ""))
        self.assertFalse(os.path.exists(self.dir))

    def test_headless_first_starts_the_agent(self):
        out = os.path.join(self.tmp, "out")
        with open(out, "w") as f:
            agent = Agent(self.dir, ["--headless", "version"], stdout=f, stderr=subprocess.DEVNULL)
            self.assertEqual(agent.stop(), 0)
        with open(out) as f:
            self.assertIn("quor-core 0.2.1 starting", f.read())
        self.assertFalse(os.path.exists(os.path.join(self.dir, "logs", "core.log")))
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "logs")))

    def test_sandbox_probe_refused(self):
        r = self.run_core("sandbox-probe")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "Error: sandbox-probe is only available in dev builds\n")

    def test_uninstall_cleanup(self):
        r = self.run_core("uninstall-cleanup")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertFalse(os.path.exists(self.dir))
        os.mkdir(self.dir)
        r = self.run_core("uninstall-cleanup", "--delete-data")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "this computer was not registered; nothing to remove from the account\n")
        self.assertEqual(os.listdir(self.dir), [])

    def test_delete_data_first_starts_the_agent(self):
        agent = Agent(self.dir, ["--delete-data", "uninstall-cleanup"])
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stop(), 0)

    def test_files_modes_and_second_instance(self):
        os.makedirs(self.dir, mode=0o755)
        agent = Agent(self.dir, ["not-a-command-word"])
        self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)
        sock = os.path.join(self.dir, SOCKET)
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        token_path = os.path.join(self.dir, "control.token")
        self.assertEqual(stat.S_IMODE(os.stat(token_path).st_mode), 0o600)
        with open(token_path) as f:
            token = f.read()
        self.assertRegex(token, r"\A[0-9a-f]{64}\Z")
        # The socket answers before the agent object (and its folders and key) exists.
        wait_for(lambda: "device key storage: Software" in self.log(), "the agent object")
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "models")))
        log = self.log()
        self.assertIn("quor-core 0.2.1 starting; data dir %s; BRELO-BUILD-INFO dev-trust=no channel=release"
                      % self.dir, log)
        self.assertIn("device key storage: Software", log)

        # The endpoint answers with the token, refuses without it.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(sock)
            s.sendall(json.dumps({"id": 5, "token": token, "method": "nope"}).encode() + b"\n" +
                      json.dumps({"id": 6, "token": "x", "method": "status"}).encode() + b"\n")
            f = s.makefile("rb")
            self.assertEqual(json.loads(f.readline()), {"id": 5, "ok": False, "error": "unknown method nope"})
            self.assertEqual(json.loads(f.readline()), {"id": 6, "ok": False, "error": "unauthorized"})

        second = self.run_core()
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stderr, "another Brelo Compute agent is already running\n")
        self.assertRegex(self.log(), r"warn\w* quor_core::main: another Brelo Compute agent is already running; exiting")
        self.assertIsNone(agent.proc.poll())
        with open(token_path) as f:
            self.assertEqual(f.read(), token)
        self.assertEqual(agent.stop(), 0)

        again = Agent(self.dir)
        with open(token_path) as f:
            self.assertNotEqual(f.read(), token)
        self.assertEqual(again.stop(), 0)

    def test_pinning_warnings(self):
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"zelvo_url": "https://elsewhere.invalid", "dev": True, "dev_trust_roots": ["x"],
                       "ort_pack_dir": "packs"}, f)
        Agent(self.dir, env=env_for(self.dir, QUOR_WEB_URL="https://web.invalid")).stop()
        lines = [l for l in self.log().splitlines() if "release build: endpoint" in l]
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("release build: endpoint https://elsewhere.invalid ignored, using ", lines[0])
        self.assertIn("release build: endpoint https://web.invalid ignored, using ", lines[1])

        os.remove(os.path.join(self.dir, "logs", "core.log"))
        Agent(self.dir, env=env_for(self.dir, QUOR_ZELVO_URL="https://env.invalid")).stop()
        self.assertIn("release build: endpoint https://env.invalid ignored", self.log())

    def test_malformed_config_is_ignored_silently(self):
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            f.write('{"zelvo_url":"https://a.invalid","zelvo_url":"https://b.invalid"}')
        Agent(self.dir).stop()
        self.assertNotIn("release build", self.log())

    def headless_capture(self, stderr_tty):
        """Runs --headless with one of stdout/stderr on a terminal; returns the other side's text."""
        master, slave = pty.openpty()
        out_path = os.path.join(self.tmp, "captured")
        with open(out_path, "wb") as f:
            if stderr_tty:
                agent = Agent(self.dir, ["--headless"], stdout=f, stderr=slave)
            else:
                agent = Agent(self.dir, ["--headless"], stdout=slave, stderr=f)
            os.close(slave)
            agent.stop()
        pty_text = b""
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                pty_text += chunk
        except OSError:
            pass
        os.close(master)
        with open(out_path, "rb") as f:
            file_text = f.read()
        return file_text if stderr_tty else pty_text

    def test_headless_colour_follows_stderr(self):
        coloured = self.headless_capture(stderr_tty=True)
        self.assertIn(b"starting", coloured)
        self.assertIn(b"\x1b[", coloured)
        plain = self.headless_capture(stderr_tty=False)
        self.assertIn(b"starting", plain)
        self.assertNotIn(b"\x1b[", plain)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "logs", "core.log")))

    def test_start_up_failures(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        r = self.run_core(env=env_for(os.path.join(blocker, "sub")))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)

        self.dir = os.path.join(self.tmp, "x" * (110 - len(self.tmp)))
        r = self.run_core()
        self.assertEqual(r.returncode, 0)
        self.assertIn("File name too long", r.stderr)
        self.assertRegex(self.log(), r"File name too long; exiting\n")

    def test_no_stop_signals_is_a_failed_start(self):
        """Without its stop signals the agent could neither end in order nor
        be stopped: it does not start, and says why."""
        r = self.run_core(env=env_for(self.dir, LD_PRELOAD=NO_SIGNALFD))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "Error: setting up the stop signals: signalfd: Too many open files\n")
        self.assertFalse(answers(os.path.join(self.dir, SOCKET)))

    def install(self):
        """A folder of its own with a copy of quor-core; the program's path."""
        folder = os.path.join(self.tmp, "inst")
        os.mkdir(folder)
        program = os.path.join(folder, "quor-core")
        shutil.copy2(QUOR_CORE, program)
        return program

    def start_installed(self, program, **env):
        """The installed agent, started as the desktop program starts it: a
        session of its own, no terminal, not waited for by anyone who would
        notice a restart."""
        proc = subprocess.Popen([program], env=env_for(self.dir, **env), start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def status_answered(self):
        """Whether the agent answers `status` with its current token."""
        try:
            with open(os.path.join(self.dir, "control.token")) as f:
                token = f.read()
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(os.path.join(self.dir, SOCKET))
                s.sendall(json.dumps({"id": 1, "token": token, "method": "status"}).encode() + b"\n")
                return json.loads(s.makefile("rb").readline()).get("ok") is True
        except (OSError, ValueError):
            return False

    def wait_following(self, proc, program, what):
        """Waits until the process runs the file now at the program's path and
        answers `status` again; the process is the same one."""
        ino = os.stat(program).st_ino

        def runs_it():
            try:
                return os.stat(f"/proc/{proc.pid}/exe").st_ino == ino
            except OSError:  # between two images
                return proc.poll() is not None
        wait_for(runs_it, what + ": the new program to run", limit=60)
        self.assertIsNone(proc.poll(), what + ": the agent ended; log ends: " + self.log()[-600:])
        wait_for(self.status_answered, what + ": the new agent to answer", limit=60)

    def test_follows_only_a_program_that_runs(self):
        """Whatever an upgrade leaves at the program's path for a while, the
        agent goes on (the same process, answering `status`), says why at
        WARN, and follows the complete program once it stands there."""
        program = self.install()
        with open(program, "rb") as f:
            image = f.read()
        proc = self.start_installed(program)
        wait_for(self.status_answered, "the control socket")
        refused = "not starting the new program file: %s: " % program

        def judged(reason):
            """Waits until the agent refused the file for reason (or ended)."""
            before = self.log().count(refused)
            wait_for(lambda: proc.poll() is not None or
                     self.log().count(refused + reason) > 0 and self.log().count(refused) > before,
                     "the agent to refuse the file", limit=60)
            self.assertIsNone(proc.poll(), "the agent ended; log ends: " + self.log()[-600:])
            self.assertTrue(self.status_answered())

        def put(data, mode=0o755, name=program + ".new"):
            with open(name, "wb") as f:
                f.write(data)
            os.chmod(name, mode)
            return name

        def rename_in(data, mode=0o755):
            os.rename(put(data, mode), program)

        def swap(path):
            """path and the program's path trade places in one step."""
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.renameat2(-100, path.encode(), -100, program.encode(), 2) != 0:  # RENAME_EXCHANGE
                raise OSError(ctypes.get_errno(), "renameat2")

        def many_writes():
            os.remove(program)
            fd = os.open(program, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755)
            step = len(image) // 60 + 1
            for at in range(0, len(image), step):
                os.write(fd, image[at:at + step])
                time.sleep(0.05)
            os.close(fd)

        def half_pause_rest():
            os.remove(program)
            fd = os.open(program, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o755)
            os.write(fd, image[:len(image) // 2])
            judged("")
            os.write(fd, image[len(image) // 2:])
            os.close(fd)

        def executable_later():
            rename_in(image, 0o644)
            judged("Permission denied")
            os.chmod(program, 0o755)

        def a_folder():
            folder = program + ".dir"
            os.mkdir(folder)
            swap(folder)
            judged("not a regular file")
            swap(put(image))
            shutil.rmtree(program + ".new")

        def garbage_after_magic():
            rename_in(b"\x7fELF" + os.urandom(4096))
            judged("cannot be started: Exec format error")
            rename_in(image)

        def first_third():
            rename_in(image[:len(image) // 3])
            judged("")
            rename_in(image)

        cases = [("rewritten in place in 60 writes over 3 s", many_writes),
                 ("written half, then the rest after a pause", half_pause_rest),
                 ("a complete copy with mode 0644, made executable later", executable_later),
                 ("a folder", a_folder),
                 ("4 KB of garbage after an ELF magic", garbage_after_magic),
                 ("the first third of the file", first_third)]
        for what, act in cases:
            act()
            self.wait_following(proc, program, what)
        self.assertNotIn(" removed", self.log())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_follows_a_change_made_as_it_starts(self):
        """The program file changes within moments of the agent's start,
        before its watch begins: the agent follows what stands there then."""
        def replaced_keeping_the_old_file(program):
            # As the desktop program's update does: the old file keeps a second name.
            os.link(program, os.path.join(os.path.dirname(program), ".quor-core.old"))
            os.rename(ready, program)

        def removed_then_written_anew(program):
            os.remove(program)
            wait_for(lambda: "device key storage" in self.log_so_far(), "the agent's start", limit=30)
            os.rename(ready, program)

        for what, change in (("replaced while the old file keeps another name", replaced_keeping_the_old_file),
                             ("removed, then written anew", removed_then_written_anew)):
            with self.subTest(what):
                shutil.rmtree(self.tmp)
                os.mkdir(self.tmp)
                program = self.install()
                ready = program + ".new"
                shutil.copy2(QUOR_CORE, ready)
                proc = self.start_installed(program)
                change(program)
                self.wait_following(proc, program, what)
                self.assertNotIn(" removed", self.log())
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=10), 0)

    def test_raises_its_descriptor_limit(self):
        """Started with the usual soft limit on open files far below the hard
        one, the agent raises the soft limit to the hard one: its control
        clients, connections and jobs' pipes all need descriptors."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        soft = min(256, hard)
        agent = Agent(self.dir, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
        with open("/proc/%d/limits" % agent.proc.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], [str(hard), str(hard)], line)
        self.assertEqual(agent.stop(), 0)

    def test_two_stop_signals_end_it_in_order(self):
        """A service manager signals the process group and a parent forwards
        the signal, or Ctrl-C comes twice: two stop signals up to 12 ms apart end
        the agent in order every time (status 0, the stop line in the log),
        also when it was started with SIGINT ignored, as a shell starts a
        background program.

        Which of the two the line names is not fixed: when both are pending by
        the time the agent reads them, the kernel hands over SIGINT first,
        whatever order they were sent in."""
        rng = random.Random()
        names = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM"}
        for n in range(24):
            first, second = (signal.SIGTERM, signal.SIGINT) if n % 4 < 2 else (signal.SIGINT, signal.SIGTERM)
            ignore_int = n % 2 == 1
            gap = rng.uniform(0.0005, 0.012)
            agent = Agent(self.dir, preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
                          if ignore_int else None)
            agent.proc.send_signal(first)
            time.sleep(gap)
            agent.proc.send_signal(second)
            status = agent.proc.wait(timeout=30)
            what = "round %d: %s, then %s %.1f ms later%s" % (
                n, names[first], names[second], gap * 1000, ", SIGINT ignored at the start" if ignore_int else "")
            self.assertEqual(status, 0, what)
            log = self.log()
            lines = sum(log.count("stopping on %s; worked time saved" % name) for name in names.values())
            self.assertEqual(lines, n + 1, what)

    def test_a_stop_during_the_switch_ends_the_agent(self):
        """SIGTERM while the agent hands its place to a new program file (held
        there by the test build's pause, as a slow disk holds its save) or
        while it asks that file its version (a program slow to answer): the
        new program never starts, the program being asked is ended at once
        rather than at the check's limit, and the agent ends in order."""
        program = self.install()
        proc = self.start_installed(program, QUOR_TEST_SWITCH_PAUSE_MS="3000")
        wait_for(self.status_answered, "the control socket")
        shutil.copy2(QUOR_CORE, program + ".new")
        os.rename(program + ".new", program)
        wait_for(lambda: "starting the new program file %s" % program in self.log(), "the switch", limit=60)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        log = self.log()
        self.assertIn("not starting the new program file %s: quor-core is stopping" % program, log)
        self.assertIn("stopping on SIGTERM; worked time saved", log)
        self.assertEqual(log.count("quor-core 0.2.1 starting"), 1, "the new program started")

        shutil.rmtree(self.tmp)
        os.mkdir(self.tmp)
        program = self.install()
        proc = self.start_installed(program)
        wait_for(self.status_answered, "the control socket")
        asked = os.path.join(self.tmp, "asked")
        with open(program + ".new", "w") as f:
            f.write("#!/bin/sh\nif [ \"$1\" = version ]; then\n  echo $$ > '%s.tmp'\n  mv '%s.tmp' '%s'\n"
                    "  while :; do sleep 0.05; done\nfi\nexec '%s' \"$@\"\n" % (asked, asked, asked, QUOR_CORE))
        os.chmod(program + ".new", 0o755)
        os.rename(program + ".new", program)
        wait_for(lambda: os.path.exists(asked), "the check", limit=60)
        with open(asked) as f:
            checked = int(f.read())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=60), 0)
        log = self.log()
        self.assertIn("stopping on SIGTERM; worked time saved", log)
        self.assertNotIn("did not tell its version in time", log, "the check ran to its limit")
        with self.assertRaises(ProcessLookupError, msg="the program asked its version still runs"):
            os.kill(checked, 0)

    def test_follows_its_program_file(self):
        """An agent installed in a folder of its own, whose program file is
        replaced (an upgrade, first while an earlier update is unfinished) and
        then removed (an uninstall) while it runs."""
        folder = os.path.join(self.tmp, "inst")
        os.mkdir(folder)
        program = os.path.join(folder, "quor-core")
        shutil.copy2(QUOR_CORE, program)
        token_path = os.path.join(self.dir, "control.token")
        sock = os.path.join(self.dir, SOCKET)

        def read(path):
            """The file's bytes; none while it is being replaced."""
            try:
                with open(path, "rb") as f:
                    return f.read()
            except OSError:
                return None

        def runs(ino):
            try:
                return os.stat(f"/proc/{proc.pid}/exe").st_ino == ino
            except OSError:  # between two images
                return False

        # Started as the desktop program starts it: a session of its own, no
        # terminal, not waited for by anyone who would notice a restart.
        proc = subprocess.Popen([program, "--a-word"], env=env_for(self.dir), start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wait_for(lambda: answers(sock), "the control socket")
        first_token = read(token_path)
        cmdline = read(f"/proc/{proc.pid}/cmdline")
        self.assertEqual(cmdline, program.encode() + b"\0--a-word\0")

        # While the journal of an unfinished update lies in the folder (the
        # desktop program's update ended midway), a new program file waits.
        old_ino = os.stat(program).st_ino
        journal = os.path.join(folder, ".update-journal")
        with open(journal, "w") as f:
            f.write("replace quor-core\n")
        shutil.copy2(QUOR_CORE, program + ".new")
        os.rename(program + ".new", program)
        new_ino = os.stat(program).st_ino
        wait_for(lambda: "program file %s changed while an update is unfinished" % program in self.log(),
                 "the agent to hold", limit=60)
        self.assertTrue(runs(old_ino))
        self.assertEqual(read(token_path), first_token)
        # The journal gone, the new program file takes the old one's place.
        os.remove(journal)
        wait_for(lambda: runs(new_ino), "the new program to run", limit=60)
        wait_for(lambda: answers(sock) and read(token_path) not in (None, first_token), "the new agent's socket",
                 limit=60)
        self.assertIsNone(proc.poll())
        self.assertEqual(read(f"/proc/{proc.pid}/cmdline"), cmdline)
        log = self.log()
        self.assertIn("program file %s was replaced; ending once no job runs" % program, log)
        self.assertEqual(log.count("quor-core 0.2.1 starting; data dir %s;" % self.dir), 2)

        # Removed: the agent ends and nothing starts in its place.
        os.remove(program)
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertIn("program file %s removed; exiting" % program, self.log())
        self.assertFalse(answers(sock))


if __name__ == "__main__":
    QUOR_CORE = sys.argv.pop(1)
    NO_SIGNALFD = sys.argv.pop(1)
    unittest.main()
