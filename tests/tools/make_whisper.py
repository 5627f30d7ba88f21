"""Writes a small random-weight Whisper-type bundle (config.json,
tokenizer.json, model.safetensors) into a folder, and test audio.

usage: make_whisper.py JOBS_JSON, a list of jobs:
  bundle jobs: {"out": folder, optional "seed", "dtype", "config" (overrides),
    "languages" (codes of the language tokens, default en, de, fr),
    "drop_added" (an added token left out), "eot_always" (the decoder always
    prefers <|endoftext|>), "base" (base-sized model with a 51,865-entry vocabulary),
    "extra" (names of further [3, 5] tensors that the model does not read)}
  audio jobs: {"audio": path, "samples": n, "seed": s} (tone, chirp and noise)
    or {"audio": path, "speech": text} (espeak-ng through sox, 16 kHz mono)
Audio files are raw little-endian float32 samples. With "flac": path, the audio
is also written as 16-bit FLAC there, and the raw file then holds the samples
that FLAC file decodes to.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_np  # noqa: E402


def byte_chars():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for _, c in sorted(zip(bs, cs))]


MERGED = ["Ġthe", "Ġa", "he", "llo", "Ġhello", "Ġworld", "in", "ing", "Ġis", "on", "er", "Ã©", "Ġcaf", "ä¸Ń",
          "æĸĩ", "Ġ", "ĠĠ", "Ċ"]


def tokenizer(languages, drop, base):
    vocab = {c: i for i, c in enumerate(byte_chars())}
    for w in MERGED:
        vocab.setdefault(w, len(vocab))
    if base:
        rng = np.random.default_rng(0)
        letters = list("abcdefghijklmnopqrstuvwxyz")
        while len(vocab) < 50257:
            w = ("Ġ" if rng.random() < 0.5 else "") + "".join(rng.choice(letters, size=rng.integers(2, 8)))
            vocab.setdefault(w, len(vocab))
    added = ["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % c for c in languages]
    added += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
              "<|notimestamps|>", "<|0.00|>", "<|0.02|>"]
    if base:
        added += ["<|%.2f|>" % (i * 0.02) for i in range(2, 1501)]
        added += ["<|x%d|>" % i for i in range(51865 - len(vocab) - len(added))]
    added_tokens, next_id = [], len(vocab)
    for t in added:
        if t != drop:
            added_tokens.append({"id": next_id, "content": t, "special": True, "single_word": False,
                                 "lstrip": False, "rstrip": False, "normalized": False})
        next_id += 1
    doc = {"version": "1.0", "added_tokens": added_tokens,
           "model": {"type": "BPE", "vocab": vocab, "merges": []}}
    return doc, next_id


def weights(cfg, ffn, rng, eot):
    d = cfg["d_model"]

    def n(*shape, scale=0.1):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    w = {}

    def attn(p, d):
        for x in ("q", "k", "v", "out"):
            w[p + ".%s_proj.weight" % x] = n(d, d, scale=0.2 if x in ("q", "k") else 0.5)
            if x != "k":
                w[p + ".%s_proj.bias" % x] = n(d)
        w[p + "_layer_norm.weight"] = 1.0 + n(d)
        w[p + "_layer_norm.bias"] = n(d)

    def mlp(p):
        w[p + "fc1.weight"] = n(ffn, d)
        w[p + "fc1.bias"] = n(ffn)
        w[p + "fc2.weight"] = n(d, ffn, scale=0.3)
        w[p + "fc2.bias"] = n(d)
        w[p + "final_layer_norm.weight"] = 1.0 + n(d)
        w[p + "final_layer_norm.bias"] = n(d)

    e = "model.encoder."
    w[e + "conv1.weight"] = n(d, cfg["num_mel_bins"], 3, scale=0.2)
    w[e + "conv1.bias"] = n(d)
    w[e + "conv2.weight"] = n(d, d, 3)
    w[e + "conv2.bias"] = n(d)
    w[e + "embed_positions.weight"] = n(cfg["max_source_positions"], d, scale=0.2)
    for i in range(cfg["encoder_layers"]):
        attn(e + "layers.%d.self_attn" % i, d)
        mlp(e + "layers.%d." % i)
    w[e + "layer_norm.weight"] = 1.0 + n(d)
    w[e + "layer_norm.bias"] = n(d)
    dd = "model.decoder."
    w[dd + "embed_tokens.weight"] = n(cfg["vocab_size"], d, scale=0.5)
    w[dd + "embed_positions.weight"] = n(cfg["max_target_positions"], d, scale=1.0)
    for i in range(cfg["decoder_layers"]):
        attn(dd + "layers.%d.self_attn" % i, d)
        attn(dd + "layers.%d.encoder_attn" % i, d)
        mlp(dd + "layers.%d." % i)
    w[dd + "layer_norm.weight"] = 1.0 + n(d)
    w[dd + "layer_norm.bias"] = n(d)
    if eot is not None:
        # The last hidden state becomes a fixed vector along <|endoftext|>'s embedding.
        emb = w[dd + "embed_tokens.weight"]
        emb[eot] *= 4.0
        w[dd + "layer_norm.weight"] = np.zeros(d, dtype=np.float32)
        w[dd + "layer_norm.bias"] = emb[eot] / np.linalg.norm(emb[eot]) * 5.0
    return w


def make_bundle(job):
    rng = np.random.default_rng(job.get("seed", 1))
    base = job.get("base", False)
    tok, vocab_size = tokenizer(job.get("languages", ["en", "de", "fr"]), job.get("drop_added"), base)
    if base:
        cfg = {"num_mel_bins": 80, "max_source_positions": 1500, "d_model": 512, "encoder_attention_heads": 8,
               "encoder_layers": 6, "max_target_positions": 448, "decoder_attention_heads": 8, "decoder_layers": 6}
        ffn = 2048
    else:
        cfg = {"num_mel_bins": 80, "max_source_positions": 1500, "d_model": 64, "encoder_attention_heads": 4,
               "encoder_layers": 2, "max_target_positions": 32, "decoder_attention_heads": 4, "decoder_layers": 2}
        ffn = 128
    cfg.update({"vocab_size": vocab_size, "suppress_tokens": [1, 2, 7, 220], "model_type": "whisper",
                "architectures": ["WhisperForConditionalGeneration"]})
    cfg.update(job.get("config", {}))
    eot = next((t["id"] for t in tok["added_tokens"] if t["content"] == "<|endoftext|>"), None)
    w = weights(cfg, ffn, rng, eot if job.get("eot_always") else None)
    for name in job.get("extra", []):
        w[name] = rng.standard_normal((3, 5)).astype(np.float32)
    os.makedirs(job["out"], exist_ok=True)
    with open(os.path.join(job["out"], "model.safetensors"), "wb") as f:
        f.write(safetensors_np.encode(w, job.get("dtype", "F32")))
    with open(os.path.join(job["out"], "config.json"), "w") as f:
        json.dump(cfg, f)
    with open(os.path.join(job["out"], "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)


def make_audio(job):
    make_raw(job)
    if "flac" in job:
        raw = ["-t", "raw", "-r", "16000", "-e", "float", "-b", "32", "-c", "1"]
        subprocess.run(["sox", "-D"] + raw + [job["audio"], "-b", "16", job["flac"]], check=True)
        subprocess.run(["sox", "-D", job["flac"]] + raw + [job["audio"]], check=True)


def make_raw(job):
    if "speech" in job:
        with tempfile.TemporaryDirectory() as tmp:
            wav = os.path.join(tmp, "s.wav")
            # espeak-ng opens the sound server's client library even when it
            # writes a file; its runtime folder goes here, not into /tmp.
            env = dict(os.environ, PULSE_RUNTIME_PATH=os.path.join(tmp, "pulse"))
            subprocess.run(["espeak-ng", "-w", wav, job["speech"]], check=True, env=env)
            subprocess.run(["sox", "-D", wav, "-r", "16000", "-c", "1", "-e", "float", "-b", "32", "-t", "raw",
                            job["audio"]], check=True)
        return
    rng = np.random.default_rng(job.get("seed", 1))
    t = np.arange(job["samples"]) / 16000.0
    x = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * (200 + 100 * t) * t)
    x += rng.standard_normal(len(t)) * 0.05
    x.astype("<f4").tofile(job["audio"])


if __name__ == "__main__":
    for job in json.loads(sys.argv[1]):
        if "audio" in job:
            make_audio(job)
        else:
            make_bundle(job)
