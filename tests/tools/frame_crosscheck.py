#!/usr/bin/python3
"""Cross-checks our engine frame codec against Python's protobuf.

The messages come from quor_node_v1.proto, compiled here with protoc. Every
NodeMessage our encoder writes must parse in Python to the message we asked
for and be byte-identical to Python's own encoding; every ServerMessage
Python writes (also concatenated, cut short, or with unknown fields) must
decode with ours to the same values, or be refused by both.

Talks to the frame_xcheck tool (one JSON command per line). Run with
Debian's interpreter: /usr/bin/python3 frame_crosscheck.py --tool PATH --proto
PATH --workdir DIR.
"""
import argparse
import importlib
import json
import os
import random
import struct
import subprocess
import sys

from google.protobuf.message import DecodeError

INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)
UINT32 = (0, 2**32 - 1)
UINT64 = (0, 2**64 - 1)


def compile_proto(proto, workdir):
    os.makedirs(workdir, exist_ok=True)
    subprocess.run(["protoc", "--proto_path=" + os.path.dirname(proto), "--python_out=" + workdir, proto],
                   check=True)
    sys.path.insert(0, workdir)
    return importlib.import_module(os.path.splitext(os.path.basename(proto))[0] + "_pb2")


class Tool:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("frame_xcheck ended early")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise SystemExit("frame_xcheck failed")


def plain(msg):
    """A message as the tool writes it: every field by name, byte strings as
    lists of numbers, optional fields only when present, the body as
    {name: fields}."""
    out = {}
    for fd in msg.DESCRIPTOR.fields:
        oneof = fd.containing_oneof
        if oneof is not None and oneof.name == "body":
            continue
        value = getattr(msg, fd.name)
        if fd.label == fd.LABEL_REPEATED:
            out[fd.name] = [plain(v) for v in value]
        elif fd.has_presence and not msg.HasField(fd.name):
            continue
        elif fd.type == fd.TYPE_BYTES:
            out[fd.name] = list(value)
        else:
            out[fd.name] = value
    if "body" in msg.DESCRIPTOR.oneofs_by_name:
        name = msg.WhichOneof("body")
        if name is not None:
            out["body"] = {name: plain(getattr(msg, name))}
    return out


def without_nulls(v):
    if isinstance(v, dict):
        return {k: without_nulls(x) for k, x in v.items() if x is not None}
    if isinstance(v, list):
        return [without_nulls(x) for x in v]
    return v


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


class Random:
    """Random field values, each often left at its default."""

    def __init__(self, pb2, seed):
        self.pb2 = pb2
        self.r = random.Random(seed)

    def text(self):
        alphabet = "ab j1-\u00e9\u4e2d\U0001f600\u0000"
        return "".join(self.r.choice(alphabet) for _ in range(self.r.randint(0, 6)))

    def value(self, fd):
        r = self.r
        t = fd.type
        if t == fd.TYPE_STRING:
            return self.text()
        if t == fd.TYPE_BYTES:
            return bytes(r.randint(0, 255) for _ in range(r.choice([0, 1, 32, 200])))
        if t == fd.TYPE_BOOL:
            return r.random() < 0.5
        if t == fd.TYPE_FLOAT:
            return struct.unpack("<f", struct.pack("<f", r.choice([0.0, 1.0, r.uniform(-1e6, 1e6)])))[0] or 0.0
        bounds = {fd.TYPE_INT32: INT32, fd.TYPE_INT64: INT64, fd.TYPE_UINT32: UINT32, fd.TYPE_UINT64: UINT64}[t]
        return r.choice([0, 1, -1 if bounds[0] < 0 else 2, bounds[0], bounds[1], r.randint(*bounds)])

    def fill(self, msg):
        for fd in msg.DESCRIPTOR.fields:
            if fd.containing_oneof is not None and fd.containing_oneof.name == "body":
                continue
            if fd.label == fd.LABEL_REPEATED:
                for _ in range(self.r.randint(0, 3)):
                    self.fill(getattr(msg, fd.name).add())
            elif self.r.random() < 0.7:
                setattr(msg, fd.name, self.value(fd))
        return msg

    def message(self, top, seq=None):
        msg = getattr(self.pb2, top)()
        msg.seq = self.r.choice([0, 1, 2, 300, 2**64 - 1]) if seq is None else seq
        bodies = msg.DESCRIPTOR.oneofs_by_name["body"].fields
        body = getattr(msg, self.r.choice(bodies).name)
        body.SetInParent()
        self.fill(body)
        return msg


def check_node(tool, msg, failures):
    cmd = {"op": "encode", "seq": msg.seq, "body": plain(msg)["body"]}
    ours = bytes.fromhex(tool.ask(cmd)["hex"])
    theirs = msg.SerializeToString(deterministic=True)
    if ours != theirs:
        failures.append(f"NodeMessage {cmd}: ours {ours.hex()} python {theirs.hex()}")
    elif type(msg).FromString(ours) != msg:
        failures.append(f"NodeMessage {cmd}: python reads our bytes differently")


def check_server(tool, pb2, data, failures):
    try:
        want = pb2.ServerMessage.FromString(data)
    except DecodeError:
        want = None
    got = tool.ask({"op": "decode", "seq": want.seq if want is not None else 1, "hex": data.hex()})
    if want is None:
        if "error" not in got:
            failures.append(f"ServerMessage {data.hex()}: python refuses, ours reads {got}")
        elif got["error"] != "protocol error: undecodable frame":
            failures.append(f"ServerMessage {data.hex()}: refused with {got['error']}")
        return
    if without_nulls(got) != plain(want):
        failures.append(f"ServerMessage {data.hex()}: ours {got}, python {plain(want)}")


def node_table(pb2):
    """The agent's messages as the session sends them."""
    hb = pb2.NodeMessage(seq=1)
    hb.heartbeat.power_pct = 100
    hb.heartbeat.state = 1
    cold = pb2.NodeMessage(seq=2)
    cold.heartbeat.CopyFrom(pb2.Heartbeat(load=1.0, on_ac=True, temp_c=-5, gpu_util_pct=0, power_pct=10, state=3))
    hello = pb2.NodeMessage(seq=1, hello=pb2.Hello(
        protocol="quor.node.v1", device_id="dev", device_key_id="kid", agent_version="0.2.1", os="linux",
        arch="x86_64", cached_models=[pb2.CachedModel(model_id="m", model_hash=bytes(range(32)))],
        signed_hello=b"\xd2\x84"))
    empty_accept = pb2.NodeMessage(seq=7)
    empty_accept.accept.SetInParent()
    return [
        pb2.NodeMessage(seq=1, accept=pb2.Accept(job_id="j1")), empty_accept, hb, cold, hello,
        pb2.NodeMessage(seq=3, decline=pb2.Decline(job_id="j", reason=-7)),
        pb2.NodeMessage(seq=4, job_result=pb2.JobResult(job_id="j", lease_id="l", signed_result=b"\x00\x01")),
        pb2.NodeMessage(seq=5, abandon=pb2.Abandon(job_id="j", reason=4)),
        pb2.NodeMessage(seq=6, benchmark_decline=pb2.BenchmarkDecline(benchmark_id="b", reason=2)),
        pb2.NodeMessage(seq=2**63, benchmark_report=pb2.BenchmarkReport(benchmark_id="b", signed_result=b"x")),
    ]


def server_variants(rnd, pb2):
    """Encodings of random engine messages: plain, concatenated (merge or
    replace), with unknown fields around and inside the body, and cut short."""
    r = rnd.r
    out = []
    for _ in range(300):
        a = rnd.message("ServerMessage").SerializeToString()
        b = rnd.message("ServerMessage").SerializeToString()
        out += [a, a + b]
        unknown = varint((r.choice([2, 5, 9, 22, 30, 1000]) << 3) | 0) + varint(r.randint(0, 2**64 - 1))
        unknown += varint((r.choice([3, 31]) << 3) | 2) + varint(2) + b"zz"
        unknown += varint((r.choice([4, 40]) << 3) | 5) + b"\x01\x02\x03\x04"
        out.append(unknown + a + unknown)
        msg = rnd.message("ServerMessage", seq=1)
        name = msg.WhichOneof("body")
        number = msg.DESCRIPTOR.fields_by_name[name].number
        body = getattr(msg, name).SerializeToString() + varint((99 << 3) | 1) + bytes(8)
        out.append(varint(1 << 3) + varint(1) + varint((number << 3) | 2) + varint(len(body)) + body)
        cut = r.randint(0, len(a))
        out.append(a[:cut])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--proto", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    pb2 = compile_proto(args.proto, args.workdir)
    rnd = Random(pb2, seed=20261214)
    tool = Tool(args.tool)
    failures = []

    nodes = node_table(pb2) + [rnd.message("NodeMessage") for _ in range(500)]
    for msg in nodes:
        check_node(tool, msg, failures)
    servers = server_variants(rnd, pb2)
    for data in servers:
        check_server(tool, pb2, data, failures)
    tool.close()

    for f in failures[:20]:
        print("MISMATCH", f)
    print(f"{len(nodes)} node messages, {len(servers)} server encodings, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
