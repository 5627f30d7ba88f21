"""Engine frames: protobuf classes compiled at first use, with strict reading
of the agent's NodeMessages and helpers for deliberately broken frames."""

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))

SUBPROTOCOL = "quor.node.v1"

SERVER_BODIES = {
    "challenge": 10, "welcome": 11, "offer": 12, "lease_grant": 13, "lease_revoked": 14,
    "result_receipt": 15, "benchmark_offer": 16, "benchmark_receipt": 17, "model_hint": 18,
    "server_error": 19, "goodbye": 20, "account_notice": 21,
}
NODE_BODIES = {
    "hello": 10, "accept": 11, "decline": 12, "job_result": 13, "abandon": 14, "heartbeat": 15,
    "benchmark_decline": 16, "benchmark_report": 17,
}

_pb = None


def proto_path():
    """The .proto of the engine frames, shared with the frame codec's cross-check."""
    return os.path.join(TOOLS, "quor_node_v1.proto")


def pb():
    """The generated module (protoc runs once per process into a private folder)."""
    global _pb
    if _pb is None:
        src = proto_path()
        out = tempfile.mkdtemp(prefix="quor-harness-pb-")
        atexit.register(shutil.rmtree, out, True)
        subprocess.run(["protoc", "-I" + os.path.dirname(src), "--python_out=" + out,
                        os.path.basename(src)], check=True)
        sys.path.insert(0, out)
        try:
            _pb = importlib.import_module(os.path.basename(src)[:-len(".proto")] + "_pb2")
        finally:
            sys.path.remove(out)
    return _pb


class FrameError(Exception):
    """An agent frame that breaks the wire rules or the session's order."""


def server_message(seq, kind, /, **fields):
    """Encode one ServerMessage; kind None gives a message without a body."""
    m = pb().ServerMessage()
    if seq:
        m.seq = seq
    if kind is not None:
        body = getattr(m, kind)
        body.SetInParent()
        _fill(body, fields)
    return m.SerializeToString()


def node_message(seq, kind, /, **fields):
    m = pb().NodeMessage()
    if seq:
        m.seq = seq
    body = getattr(m, kind)
    body.SetInParent()
    _fill(body, fields)
    return m.SerializeToString()


def _fill(msg, fields):
    for name, value in fields.items():
        if value is None:
            continue
        field = getattr(msg, name)
        if isinstance(value, list):
            for item in value:
                if isinstance(item, dict):
                    _fill(field.add(), item)
                else:
                    field.append(item)
        elif isinstance(value, dict):
            _fill(field, value)
        else:
            setattr(msg, name, value)


def body_kind(msg):
    return msg.WhichOneof("body")


def parse_node(data):
    """Read one NodeMessage strictly: it must decode, carry a body, and be
    exactly the canonical encoding of what it holds (fields in ascending
    order, defaults left out, shortest varints, no unknown fields), as the
    agent writes it."""
    m = pb().NodeMessage()
    try:
        m.ParseFromString(bytes(data))
    except Exception as e:  # DecodeError and friends
        raise FrameError("undecodable NodeMessage: %s" % e)
    m.DiscardUnknownFields()
    kind = body_kind(m)
    if kind is None:
        raise FrameError("NodeMessage without a body")
    again = m.SerializeToString(deterministic=True)
    if again != bytes(data):
        raise FrameError("NodeMessage %s not in canonical encoding: got %s, expected %s"
                         % (kind, bytes(data).hex(), again.hex()))
    return m.seq, kind, getattr(m, kind)


def parse_server(data):
    m = pb().ServerMessage()
    m.ParseFromString(bytes(data))
    kind = body_kind(m)
    return m.seq, kind, getattr(m, kind) if kind else None


# Hand-made bytes for frames the protobuf library would not write.


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def raw_field(number, wire_type, payload):
    key = varint((number << 3) | wire_type)
    if wire_type == 2:
        return key + varint(len(payload)) + payload
    return key + payload
