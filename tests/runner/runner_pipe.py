"""Shared pieces of the drivers that run the built quor-runner over its pipe
protocol: frames, requests, bundles signed by the test operator's keys
(tests/tools/mint.py, whose folder the driver puts on sys.path before importing
this module), and the list of failed checks.
"""
import base64
import json
import os
import struct
import subprocess
import sys

import mint

BATCH = "application/vnd.quor.embed-batch.v1+json"
FLAC = "audio/flac;rate=16000;channels=1"
failures = []


def frame(body):
    return struct.pack("<I", len(body)) + body


def split_frames(data):
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}")
    else:
        print(f"ok   {name}")


def finish():
    """Ends the driver: status 1 when any check failed."""
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


def error_answer(code, message):
    """The exact answer frame of a refused job."""
    return json.dumps({"ok": False, "error_code": code, "message": message, "output_format": None,
                       "units_device_milli": None, "backend": None},
                      separators=(",", ":"), ensure_ascii=False).encode()


def request(keyset, manifest, model_hash, model_dir, input_format, max_output=67108864, **extra):
    doc = {"keyset_b64": keyset if isinstance(keyset, str) else base64.b64encode(keyset).decode(),
           "manifest_b64": manifest if isinstance(manifest, str) else base64.b64encode(manifest).decode(),
           "expected_model_hash_hex": model_hash if isinstance(model_hash, str) else model_hash.hex(),
           "model_dir": str(model_dir), "input_format": input_format, "max_output_bytes": max_output}
    doc.update(extra)
    return json.dumps(doc, separators=(",", ":")).encode()


def run_job(runner, stdin, env=None):
    """Runs one job: exit status, the answer document (None when absent) and the output frame."""
    p = subprocess.run([runner, "run"], input=stdin, capture_output=True, env=env)
    frames = split_frames(p.stdout)
    answer = json.loads(frames[0]) if frames else None
    return p.returncode, answer, frames[1] if len(frames) > 1 else b""


class Bundle:
    """A model folder with its signed manifest."""

    def __init__(self, root, name, files, fmt="safetensors", runtime=mint.TENSOR_RUNTIME, input_format=BATCH,
                 signer="registry"):
        self.name = name
        self.input_format = input_format
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        entries = []
        for path, content in files.items():
            full = os.path.join(self.dir, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)
            entries.append(mint.manifest_file(path, content))
        claims = mint.manifest_claims(model_id=name, files=entries, fmt=fmt, runtime=runtime,
                                      input_format=input_format)
        self.manifest = mint.sign(claims, signer)
        self.hash = mint.model_hash(self.manifest)

    def request(self, keyset, input_format=None, **kw):
        return request(keyset, self.manifest, self.hash, self.dir, input_format or self.input_format, **kw)


def read_folder(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}
