#!/usr/bin/python3
"""A stand-in for quor-runner in end-to-end scenarios. It speaks the runner's
pipe protocol (a request frame and an input frame in; an answer frame and an
output frame out) and does what mode.json in its own folder says:

  {"mode": "ok", "units_milli": 1000}     a valid output for the input format
                                          ("delay_s": 0.5 answers after a pause)
  {"mode": "fail", "code": "runtime_error", "message": "..."}
  {"mode": "hang"}                        read the job, then wait forever
  {"mode": "exit", "status": 3}           end without an answer
  {"mode": "stderr"}                      1 MiB on standard error, then "ok"
  {"mode": "oversize"}                    an answer frame announced over 256 MiB
  {"mode": "report"}                      report.json (environment, limits,
                                          namespaces, descriptors...), then "ok"

Every start writes "pid" (its process id as /proc lists it) and appends to "starts"; the
request it read is kept in "request.json". Installed by
quorharness.namespace.StandinRunner, never run from the source tree.
"""

import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.realpath(sys.argv[0]))
TRANSCRIPT = "application/vnd.quor.transcript.v1+json"
EMBED_RESULT = "application/vnd.quor.embed-result.v1+json"
FLAC = "audio/flac;rate=16000;channels=1"


def here(name):
    return os.path.join(HERE, name)


def read_exact(f, n):
    out = b""
    while len(out) < n:
        chunk = f.read(n - len(out))
        if not chunk:
            raise EOFError("input ended")
        out += chunk
    return out


def read_frame(f):
    (n,) = struct.unpack("<I", read_exact(f, 4))
    return read_exact(f, n)


def write_frame(f, body):
    f.write(struct.pack("<I", len(body)) + body)


def model_id_of(manifest_b64):
    import base64
    import cbor2
    sign1 = cbor2.loads(base64.b64decode(manifest_b64))
    value = sign1.value if hasattr(sign1, "value") else sign1
    return cbor2.loads(value[2])["model_id"]


def output_for(request, data):
    model_id = model_id_of(request["manifest_b64"])
    if request["input_format"] == FLAC:
        doc = {"model_id": model_id, "language": request.get("language"), "text": "stand-in",
               "segments": [{"start_s": 0.0, "end_s": 1.0, "text": "stand-in"}]}
        return TRANSCRIPT, json.dumps(doc).encode()
    texts = json.loads(data)["inputs"]
    doc = {"model_id": model_id, "dim": 2,
           "embeddings": [[0.6, 0.8] if i % 2 else [1.0, 0.0] for i in range(len(texts))]}
    return EMBED_RESULT, json.dumps(doc).encode()


def answer(ok, error_code=None, message=None, output_format=None, units=None, backend=None):
    return json.dumps({"ok": ok, "error_code": error_code, "message": message,
                       "output_format": output_format, "units_device_milli": units,
                       "backend": backend}, separators=(",", ":")).encode()


def report():
    def status_field(name):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split(":", 1)[1].strip()
        return None
    import resource
    ns = {}
    for kind in ("user", "net", "mnt", "pid", "ipc", "uts"):
        try:
            ns[kind] = os.readlink("/proc/self/ns/" + kind)
        except OSError:
            ns[kind] = None
    fds = sorted(int(x) for x in os.listdir("/proc/self/fd"))
    doc = {"env": dict(os.environ), "argv": sys.argv[1:], "cwd": os.getcwd(),
           "no_new_privs": status_field("NoNewPrivs"),
           "core_limit": resource.getrlimit(resource.RLIMIT_CORE)[0],
           "data_limit": resource.getrlimit(resource.RLIMIT_DATA)[0],
           "nice": os.getpriority(os.PRIO_PROCESS, 0),
           "namespaces": ns, "fds": fds, "uid": os.getuid(), "pid": os.getpid(),
           "ppid": os.getppid()}
    with open(here("report.json"), "w") as f:
        json.dump(doc, f)


def main():
    # The id as /proc lists it: the agent may start the runner as the first
    # process of a PID namespace of its own, where getpid() is 1.
    pid = int(os.readlink("/proc/self"))
    with open(here("pid"), "w") as f:
        f.write(str(pid))
    with open(here("starts"), "a") as f:
        f.write("%d\n" % pid)
    try:
        with open(here("mode.json")) as f:
            mode = json.load(f)
    except (OSError, ValueError):
        mode = {"mode": "ok"}
    kind = mode.get("mode", "ok")
    if kind == "report":
        report()         # before any read: descriptors as the agent left them
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    request = json.loads(read_frame(stdin))
    data = read_frame(stdin)
    with open(here("request.json"), "w") as f:
        json.dump(request, f)
    if kind == "hang":
        while True:
            time.sleep(3600)
    if kind == "exit":
        sys.exit(mode.get("status", 3))
    if kind == "fail":
        write_frame(stdout, answer(False, mode.get("code", "runtime_error"),
                                   mode.get("message", "stand-in failure")))
        write_frame(stdout, b"")
        stdout.flush()
        return
    if kind == "oversize":
        stdout.write(struct.pack("<I", 268435457) + b"{")
        stdout.flush()
        return
    if kind == "stderr":
        sys.stderr.buffer.write(b"e" * (1 << 20))
        sys.stderr.flush()
    fmt, output = output_for(request, data)
    time.sleep(mode.get("delay_s", 0))
    write_frame(stdout, answer(True, output_format=fmt, units=mode.get("units_milli", 1000),
                               backend="standin"))
    write_frame(stdout, output)
    stdout.flush()


if __name__ == "__main__":
    main()
