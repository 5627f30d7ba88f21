#!/usr/bin/python3
"""ONNX jobs through the built quor-runner: the pinned runtime pack as the
runner finds it in QUOR_ORT_PACK_DIR, and embeddings of both ONNX bundle
layouts against a numpy reference.

usage: onnx_pack_driver.py QUOR_RUNNER TOOLS_DIR PACK_DIR

Bundles are signed with the test operator's keys (tests/tools/mint.py); the
graphs come from tests/tools/make_onnx_embedders.py.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import onnx

RUNNER, TOOLS, PACK = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, TOOLS)
import mint  # noqa: E402
from runner_pipe import Bundle, check, finish, frame, run_job  # noqa: E402

TEXTS = ["hello world", "Hello", "world hello world"]
IDS = [[2, 5, 6, 3], [2, 5, 3], [2, 6, 5, 6, 3]]  # as both tokenizers below give them
VOCAB = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nhello\nworld\n"
TOKENIZER = {
    "added_tokens": [{"id": i, "content": t, "special": True, "normalized": False}
                     for i, t in [(0, "[PAD]"), (2, "[CLS]"), (3, "[SEP]")]],
    "normalizer": {"type": "BertNormalizer", "lowercase": True},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 2], "sep": ["[SEP]", 3]},
    "model": {"type": "WordPiece", "unk_token": "[UNK]",
              "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 5, "world": 6}},
}


def job(keyset, bundle, pack_dir):
    env = {k: v for k, v in os.environ.items() if k != "QUOR_ORT_PACK_DIR"}
    if pack_dir is not None:
        env["QUOR_ORT_PACK_DIR"] = pack_dir
    stdin = frame(bundle.request(keyset)) + frame(json.dumps({"inputs": TEXTS}).encode())
    return run_job(RUNNER, stdin, env)


def expect_error(name, result, message):
    status, answer, _ = result
    check(name, status == 3 and answer["error_code"] == "runtime_error" and answer["message"] == message,
          f"{status} {answer}")


def expect_vectors(name, result, want):
    status, answer, output = result
    ok = status == 0 and answer["ok"] and answer["backend"] == "onnxruntime-cpu" and \
        answer["units_device_milli"] == sum(len(i) for i in IDS) * 1000
    got = json.loads(output)["embeddings"] if ok else []
    close = ok and len(got) == len(want) and all(np.allclose(g, w, atol=1e-5) for g, w in zip(got, want))
    check(name, close, f"{status} {answer}")


def expect_refused(name, result):
    status, answer, _ = result
    check(name, status == 3 and answer == {
        "ok": False, "error_code": "bundle_invalid", "output_format": None, "units_device_milli": None,
        "backend": None, "message": "bundle invalid: the graph's external data lies outside the bundle"},
        f"{status} {answer}")


def relocated(graph, location):
    """The graph with every external-data location of its initializers set to location."""
    m = onnx.ModelProto()
    m.ParseFromString(graph)
    for t in m.graph.initializer:
        for e in t.external_data:
            if e.key == "location":
                e.value = location
    return m.SerializeToString()


def unit(v):
    v = np.asarray(v, dtype=np.float32)
    return v / max(float(np.sqrt((v * v).sum(dtype=np.float32))), 1e-12)


def main():
    work = tempfile.mkdtemp(prefix="quor-onnx-driver-")
    try:
        drive(work)
    finally:
        shutil.rmtree(work)
    finish()


def drive(work):
    graphs = os.path.join(work, "graphs")
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "make_onnx_embedders.py"), graphs, json.dumps(IDS)],
                   check=True)
    expected = json.load(open(os.path.join(graphs, "expected.json")))
    read = lambda *p: open(os.path.join(graphs, *p), "rb").read()  # noqa: E731
    keyset = mint.mint_keyset()
    wordpiece = Bundle(work, "onnx-wordpiece", {"model.onnx": read("typed", "model.onnx"),
                                                "vocab.txt": VOCAB.encode()}, fmt="onnx", runtime="onnxruntime")
    export = Bundle(work, "onnx-export", {
        "onnx/model.onnx": read("external", "onnx", "model.onnx"),
        "onnx/model.onnx_data": read("external", "onnx", "model.onnx_data"),
        "tokenizer.json": json.dumps(TOKENIZER).encode()}, fmt="onnx", runtime="onnxruntime")

    linked = os.path.join(work, "pack-linked")
    os.makedirs(linked)
    os.symlink(os.path.join(PACK, "libonnxruntime.so"), os.path.join(linked, "libonnxruntime.so"))
    changed = os.path.join(work, "pack-changed")
    os.makedirs(changed)
    data = bytearray(open(os.path.join(PACK, "libonnxruntime.so"), "rb").read())
    data[1000] ^= 1
    open(os.path.join(changed, "libonnxruntime.so"), "wb").write(bytes(data))

    expect_error("no pack folder", job(keyset, wordpiece, None),
                 "runtime error: no ONNX Runtime backend pack: onnxruntime jobs need the pinned pack")
    expect_error("library as a symbolic link", job(keyset, wordpiece, linked),
                 "runtime error: runtime pack lacks libonnxruntime.so")
    expect_error("library with one byte changed", job(keyset, wordpiece, changed),
                 "runtime error: runtime pack file libonnxruntime.so does not match its pinned SHA-256")
    expect_vectors("WordPiece layout with the pinned pack", job(keyset, wordpiece, PACK),
                   [unit(e["mean"]) for e in expected])
    expect_vectors("export layout with external weights", job(keyset, export, PACK),
                   [unit(e["first"]) for e in expected])

    # A signed graph whose external data lies outside the bundle: the runtime
    # would read those bytes from disk itself, unchecked. The bundle's own
    # weight file still sits beside the graph each time.
    external = read("external", "onnx", "model.onnx")
    for location in ["../../../../usr/lib/os-release", "/usr/lib/os-release", "./model.onnx_data"]:
        outside = Bundle(work, "onnx-outside-" + str(len(location)), {
            "onnx/model.onnx": relocated(external, location),
            "onnx/model.onnx_data": read("external", "onnx", "model.onnx_data"),
            "tokenizer.json": json.dumps(TOKENIZER).encode()}, fmt="onnx", runtime="onnxruntime")
        expect_refused("external data at " + location, job(keyset, outside, PACK))
    # The WordPiece layout hands no weight file over, so the runtime would go
    # to the disk for any: a graph that wants one is refused.
    for location in ["model.onnx_data", "../../../../usr/lib/os-release"]:
        wants_file = Bundle(work, "onnx-wordpiece-external-" + str(len(location)), {
            "model.onnx": relocated(external, location), "model.onnx_data": read("external", "onnx", "model.onnx_data"),
            "vocab.txt": VOCAB.encode()}, fmt="onnx", runtime="onnxruntime")
        expect_refused("WordPiece layout with external data at " + location, job(keyset, wants_file, PACK))


if __name__ == "__main__":
    main()
