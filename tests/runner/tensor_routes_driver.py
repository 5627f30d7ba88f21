#!/usr/bin/python3
"""Jobs of the built-in tensor runtime through the built quor-runner: a batch
of texts through a small BERT bundle and a short spoken FLAC through a small
speech bundle, each answer against the torch references (bert_ref.py,
whisper_ref.py) on the same files, and refusals only the whole process gives.

usage: tensor_routes_driver.py QUOR_RUNNER TOOLS_DIR

Bundles come from make_bert.py and make_whisper.py and are signed with the
test operator's keys (tests/tools/mint.py); speech is espeak-ng through sox -D.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

RUNNER, TOOLS = sys.argv[1], sys.argv[2]
sys.path.insert(0, TOOLS)
import mint  # noqa: E402
from runner_pipe import (BATCH, FLAC, Bundle, check, error_answer, finish, frame, read_folder,  # noqa: E402
                         run_job)
from whisper_ref import WHITE  # noqa: E402

TEXTS = ["Hello, World!", "naïve café 中文", "", "the quick brown fox jumps"]
SPEECH = "a transcription job through the runner"


def tool(name, jobs):
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, name), json.dumps(jobs)], check=True)


def expect_refusal(name, stdin, code, message):
    status, answer, output = run_job(RUNNER, stdin)
    got = json.dumps(answer, separators=(",", ":"), ensure_ascii=False).encode() if answer is not None else None
    check(name, status == 3 and got == error_answer(code, message) and output == b"", f"{status} {answer}")


def expect_answer(name, status, answer, media_type, units):
    check(name + ": answer", status == 0 and answer is not None and answer["ok"] and answer.get("error_code") is None
          and answer["output_format"] == media_type and answer["backend"] == mint.TENSOR_RUNTIME + "-cpu"
          and answer["units_device_milli"] == units, f"{status} {answer}")


def norm_ws(text):
    words, word = [], ""
    for ch in text:
        if ord(ch) in WHITE:
            if word:
                words.append(word)
            word = ""
        else:
            word += ch
    return " ".join(words + ([word] if word else []))


def ms(seconds):
    """Seconds rounded to whole milliseconds, halves away from zero."""
    return math.floor(seconds * 1000.0 + 0.5) / 1000.0


def embeddings(work, keyset):
    folder = os.path.join(work, "made-bert")
    texts = os.path.join(work, "texts.json")
    json.dump(TEXTS, open(texts, "w", encoding="utf-8"), ensure_ascii=False)
    tool("make_bert.py", [{"out": folder, "seed": 21}])
    tool("bert_ref.py", [{"bundle": folder, "texts": texts, "out": os.path.join(work, "bert-ref.json")}])
    ref = json.load(open(os.path.join(work, "bert-ref.json")))
    bert = Bundle(work, "bert-e2e", read_folder(folder))
    batch = frame(json.dumps({"inputs": TEXTS}, ensure_ascii=False).encode())

    status, answer, output = run_job(RUNNER, frame(bert.request(keyset)) + batch)
    expect_answer("embeddings", status, answer, "application/vnd.quor.embed-result.v1+json", ref["tokens"] * 1000)
    doc = json.loads(output) if status == 0 else {}
    dim = len(ref["vectors"][0])
    vectors = doc.get("embeddings", [])
    check("embeddings: document", list(doc) == ["model_id", "dim", "embeddings"] and doc["model_id"] == bert.name
          and doc["dim"] == dim and len(vectors) == len(TEXTS) and all(len(v) == dim for v in vectors)
          and all(abs(math.sqrt(sum(x * x for x in v)) - 1.0) < 1e-5 for v in vectors), str(doc)[:300])
    worst = max((abs(g - w) for gv, wv in zip(vectors, ref["vectors"]) for g, w in zip(gv, wv)), default=math.inf)
    check("embeddings: the reference's vectors", len(vectors) == len(TEXTS) and worst <= 1e-5, f"largest gap {worst}")

    # The weights changed by one byte after signing: refused before any job runs.
    weights = os.path.join(bert.dir, "model.safetensors")
    original = open(weights, "rb").read()
    changed = bytearray(original)
    changed[len(changed) // 2] ^= 1
    open(weights, "wb").write(bytes(changed))
    expect_refusal("embeddings: weights changed by one byte", frame(bert.request(keyset)) + batch, "bundle_invalid",
                   "bundle invalid: hash mismatch for model.safetensors")
    open(weights, "wb").write(original)


def transcription(work, keyset):
    folder = os.path.join(work, "made-speech")
    raw, flac = os.path.join(work, "speech.raw"), os.path.join(work, "speech.flac")
    tool("make_whisper.py", [{"out": folder, "seed": 12}, {"audio": raw, "flac": flac, "speech": SPEECH}])
    hints = [None, "de-AT"]
    tool("whisper_ref.py", [{"bundle": folder, "audio": raw, "language": h, "out": os.path.join(work, f"ref{i}")}
                            for i, h in enumerate(hints)])
    samples = os.path.getsize(raw) // 4
    duration = (samples // 16) / 1000.0
    speech = Bundle(work, "speech-e2e", read_folder(folder), input_format=FLAC)
    audio = frame(open(flac, "rb").read())

    for i, hint in enumerate(hints):
        name = f"transcription, language hint {hint}"
        ref = json.load(open(os.path.join(work, f"ref{i}")))
        check(name + ": reference decisions clear", ref["min_margin"] > 1e-3, str(ref["min_margin"]))
        status, answer, output = run_job(RUNNER, frame(speech.request(keyset, language=hint)) + audio)
        expect_answer(name, status, answer, "application/vnd.quor.transcript.v1+json", samples // 16)
        doc = json.loads(output) if status == 0 else {}
        keys = ["model_id"] + (["language"] if ref["language"] is not None else []) + ["text", "segments"]
        segments = doc.get("segments", [])
        starts = [s.get("start_s") for s in segments]
        check(name + ": document", list(doc) == keys and doc["model_id"] == speech.name
              and all(list(s) == ["start_s", "end_s", "text"] and s["text"] and 0 <= s["start_s"] <= s["end_s"]
                      <= duration for s in segments)
              and starts == sorted(starts) and doc["text"] == " ".join(s["text"] for s in segments),
              str(doc)[:300])
        want = []
        for r in ref["segments"]:
            start = max(want[-1][0], r["start"]) if want else r["start"]
            start = ms(min(start, duration))
            if norm_ws(r["text"]):
                want.append((start, ms(min(max(r["end"], start), duration)), norm_ws(r["text"])))
        got = [(s["start_s"], s["end_s"], s["text"]) for s in segments]
        check(name + ": the reference's transcript", doc.get("language") == ref["language"] and len(got) == len(want)
              and all(g[2] == w[2] and abs(g[0] - w[0]) < 1e-9 and abs(g[1] - w[1]) < 1e-9
                      for g, w in zip(got, want)), f"got {got}, want {want}, language {ref['language']}")

    # The tokenizer changed by one byte after signing.
    tokenizer = os.path.join(speech.dir, "tokenizer.json")
    original = open(tokenizer, "rb").read()
    open(tokenizer, "wb").write(original[:-1] + bytes([original[-1] ^ 1]))
    expect_refusal("transcription: tokenizer changed by one byte", frame(speech.request(keyset)) + audio,
                   "bundle_invalid", "bundle invalid: hash mismatch for tokenizer.json")
    open(tokenizer, "wb").write(original)
    # An embedding batch sent to the speech bundle.
    expect_refusal("transcription: batch input for a FLAC model",
                   frame(speech.request(keyset, input_format=BATCH)) + frame(b'{"inputs":["a"]}'),
                   "input_rejected", "input format does not match the model")


def main():
    work = tempfile.mkdtemp(prefix="quor-tensor-routes-")
    try:
        keyset = mint.mint_keyset()
        embeddings(work, keyset)
        transcription(work, keyset)
    finally:
        shutil.rmtree(work)
    finish()


if __name__ == "__main__":
    main()
