#!/usr/bin/python3
"""Frame driver: runs the built quor-runner over its pipe protocol with exact
request bytes and checks every answer, message and exit status.

usage: frame_driver.py QUOR_RUNNER TOOLS_DIR

Bundles are made here: key sets and manifests signed by the test operator's
keys (tests/tools/mint.py), a small random BERT bundle (make_bert.py) and
FLAC audio made with sox -D.
"""
import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

RUNNER = sys.argv[1]
TOOLS = sys.argv[2]
sys.path.insert(0, TOOLS)
import mint  # noqa: E402
import operator_keys  # noqa: E402
from runner_pipe import (BATCH, FLAC, Bundle, check, error_answer, finish, frame, read_folder,  # noqa: E402
                         request, split_frames)


def run(stdin, env=None):
    p = subprocess.run([RUNNER, "run"], input=stdin, capture_output=True, env=env)
    return p.returncode, p.stdout


def expect_error(name, stdin, code, message):
    status, out = run(stdin)
    frames = split_frames(out)
    want = [error_answer(code, message), b""]
    check(name, status == 3 and frames == want, f"status {status}, frames {frames!r}")


def sox_flac(path, channels=1, bits=16, seconds=0.5, rate=16000):
    subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", str(channels), "-b", str(bits), path, "synth",
                    str(seconds), "sine", "440"], check=True)
    return open(path, "rb").read()


def main():
    work = tempfile.mkdtemp(prefix="quor-frame-driver-")
    try:
        drive(work)
    finally:
        shutil.rmtree(work)
    finish()


def drive(work):
    keyset = mint.mint_keyset()
    batch = b'{"inputs":["hello world","","naive fox"]}'

    # Empty request, and an answer pipe closed before the answer.
    status, out = run(b"")
    check("empty request: 142 bytes", len(out) == 142 and hashlib.sha256(out).hexdigest() ==
          "8c3ac13a7965db77ca82bea4dae69264cdc70cfd1f572952eb4c4036e710d2d2" and status == 3, f"{status} {out!r}")
    r, w = os.pipe()
    os.close(r)
    p = subprocess.run([RUNNER, "run"], input=b"", stdout=w)
    os.close(w)
    check("closed answer pipe: status 4", p.returncode == 4, str(p.returncode))

    # The BERT bundle every later case starts from.
    bert_dir = os.path.join(work, "made-bert")
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "make_bert.py"),
                    json.dumps([{"out": bert_dir, "seed": 3}])], check=True)
    bert_files = read_folder(bert_dir)
    bert = Bundle(work, "bert-mini", bert_files)

    def bert_request(**kw):
        return request(keyset, bert.manifest, bert.hash, bert.dir, BATCH, **kw)

    # Header rules.
    bad = "bad request header"
    expect_error("header over 1 MiB", frame(b" " * 1048577), "runtime_error", bad)
    for v in (b"-1", b"1.5"):
        expect_error(f"max_output_bytes {v.decode()}",
                     frame(bert_request().replace(b"67108864", v)) + frame(batch), "runtime_error", bad)
    expect_error("repeated key", frame(b'{"model_dir":"x",' + bert_request()[1:]) + frame(batch),
                 "runtime_error", bad)
    expect_error("trailing byte", frame(bert_request() + b"x") + frame(batch), "runtime_error", bad)
    expect_error("unknown key and trailing space accepted",
                 frame(bert_request(extra={"a": [1]}) + b"  ") + frame(b'{"inputs":[]}'),
                 "input_rejected", "input rejected: inputs count out of range")

    # Input frame.
    expect_error("input over 64 MiB", frame(bert_request()) + struct.pack("<I", 67108865), "runtime_error",
                 "input frame: frame exceeds limit")
    expect_error("input cut short", frame(bert_request()) + struct.pack("<I", 10) + b"{}", "runtime_error",
                 "input frame: failed to fill whole buffer")

    # Input checks come before the bundle is decoded.
    flac_dir = os.path.join(work, "audio")
    os.makedirs(flac_dir)
    mono = sox_flac(os.path.join(flac_dir, "mono.flac"))
    stereo = sox_flac(os.path.join(flac_dir, "stereo.flac"), channels=2)
    eight = sox_flac(os.path.join(flac_dir, "eight.flac"), bits=8)
    broken = request("!!", "!!", "0", bert.dir, FLAC)
    for name, fmt, data, reason in [
            ("spaced media type", "audio/flac; rate=16000; channels=1", mono, "non-canonical input format"),
            ("41 bytes", FLAC, b"fLaC" + b"\0" * 37, "not a FLAC stream"),
            ("stereo", FLAC, stereo, "audio must be mono"),
            ("8-bit", FLAC, eight, "bits per sample must be 16 or 24"),
            ("second key", BATCH, b'{"inputs":["a"],"x":1}', "unexpected keys"),
            ("not NFC", BATCH, b'{"inputs":["e\\u0301"]}', "input not NFC"),
            ("too long", BATCH, b'{"inputs":["' + b"a" * 65537 + b'"]}', "input too long"),
            ("array", BATCH, b"[1]", "not a JSON object")]:
        req = json.loads(broken)
        req["input_format"] = fmt
        expect_error(f"input check: {name}", frame(json.dumps(req).encode()) + frame(data), "input_rejected",
                     "input rejected: " + reason)

    # Decoding of the bundle fields, in order.
    def with_fields(**fields):
        req = json.loads(bert_request())
        req.update(fields)
        return frame(json.dumps(req).encode()) + frame(batch)

    expect_error("key set not Base64", with_fields(keyset_b64="!!", expected_model_hash_hex="zz"),
                 "bundle_invalid", "bundle invalid: bad base64")
    expect_error("hash of 63 digits", with_fields(expected_model_hash_hex=bert.hash.hex()[:63]), "bundle_invalid",
                 "bundle invalid: bad hex")
    expect_error("hash of 62 digits", with_fields(expected_model_hash_hex=bert.hash.hex()[:62]), "bundle_invalid",
                 "bundle invalid: model hash must be 32 bytes")
    status, out = run(with_fields(expected_model_hash_hex=bert.hash.hex().upper()))
    answer = json.loads(split_frames(out)[0])
    check("upper-case hash accepted", status == 0 and answer["ok"], f"{status} {answer}")

    # Verification of the chain and the files.
    expect_error("wrong hash", with_fields(expected_model_hash_hex="00" * 32), "bundle_invalid",
                 "bundle invalid: model_hash does not match the signed manifest")
    not_root = base64.b64encode(mint.sign(mint.keyset_claims(), "registry")).decode()
    expect_error("key set not signed by a root", with_fields(keyset_b64=not_root), "bundle_invalid",
                 "bundle invalid: keyset: signature invalid")
    same_claims = mint.manifest_claims(model_id="bert-mini",
                                       files=[mint.manifest_file(p, c) for p, c in bert_files.items()])
    by_dispatch = mint.sign(same_claims, "dispatch")
    expect_error("manifest signed by the dispatch key",
                 with_fields(manifest_b64=base64.b64encode(by_dispatch).decode(),
                             expected_model_hash_hex=mint.model_hash(by_dispatch).hex()),
                 "bundle_invalid", "bundle invalid: manifest: unknown signing key")
    entries = [e for e in mint.standard_entries() if e["purpose"] != "registry"]
    entries.append(mint.keyset_entry(operator_keys.working_kid("registry"), "registry", mint.KEYS.working("registry"),
                                     not_after=1_700_000_000_001))
    expired = base64.b64encode(mint.mint_keyset(entries=entries)).decode()
    expect_error("registry key expired", with_fields(keyset_b64=expired), "bundle_invalid",
                 "bundle invalid: manifest: expired or not yet valid")
    vocab = os.path.join(bert.dir, "vocab.txt")
    original = open(vocab, "rb").read()
    for name, content, message in [
            ("vocab.txt one byte longer", original + b"x", "bundle invalid: size mismatch for vocab.txt"),
            ("vocab.txt one byte changed", bytes([original[0] ^ 1]) + original[1:],
             "bundle invalid: hash mismatch for vocab.txt")]:
        open(vocab, "wb").write(content)
        expect_error(name, with_fields(), "bundle_invalid", message)
    os.remove(vocab)
    expect_error("vocab.txt deleted", with_fields(), "bundle_invalid",
                 "bundle invalid: open vocab.txt: No such file or directory")
    open(vocab, "wb").write(original)
    pickle = Bundle(work, "ct2-pickle", {"model.bin": b"\x80\x04junk"}, fmt="ct2", runtime="ct2")
    expect_error("ct2 model.bin that is a pickle",
                 frame(request(keyset, pickle.manifest, pickle.hash, pickle.dir, BATCH)) + frame(batch),
                 "bundle_invalid", "bundle invalid: model.bin: malformed: model.bin is not a CTranslate2 binary")

    # Input format against the manifest, and dispatch.
    expect_error("request says FLAC, manifest says batch",
                 frame(request(keyset, bert.manifest, bert.hash, bert.dir, FLAC)) + frame(mono), "input_rejected",
                 "input format does not match the model")
    onnx_flac = Bundle(work, "onnx-flac", {"model.onnx": b"graph"}, fmt="onnx", runtime="onnxruntime",
                       input_format=FLAC)
    expect_error("ONNX runtime with FLAC input",
                 frame(request(keyset, onnx_flac.manifest, onnx_flac.hash, onnx_flac.dir, FLAC)) + frame(mono),
                 "unsupported_runtime", "onnxruntime/onnx")
    ct2 = Bundle(work, "ct2-good", {"model.bin": b"\x06\x00\x00\x00rest"}, fmt="ct2", runtime="ct2")
    expect_error("CTranslate2 bundle", frame(request(keyset, ct2.manifest, ct2.hash, ct2.dir, BATCH)) + frame(batch),
                 "unsupported_runtime", "ct2/ct2")

    # Output size against max_output_bytes.
    status, out = run(frame(bert_request()) + frame(batch))
    frames = split_frames(out)
    answer = json.loads(frames[0])
    check("embed job answers ok", status == 0 and answer["ok"] and answer["output_format"] ==
          "application/vnd.quor.embed-result.v1+json" and answer["backend"] == mint.TENSOR_RUNTIME + "-cpu",
          f"{status} {answer}")
    size = len(frames[1])
    status, out = run(frame(bert_request(max_output=size)) + frame(batch))
    check("output exactly max_output_bytes", status == 0 and split_frames(out)[1] == frames[1], str(status))
    expect_error("output one byte over", frame(bert_request(max_output=size - 1)) + frame(batch), "runtime_error",
                 "output exceeds limit")
    expect_error("max_output_bytes 0", frame(bert_request(max_output=0)) + frame(batch), "runtime_error",
                 "output exceeds limit")


if __name__ == "__main__":
    main()
