"""Reference BERT embeddings in torch, computed from a bundle folder.

usage: bert_ref.py JOBS_JSON, a list of {"bundle", "texts", "out"} (folder, file
of a JSON list of texts, result file). Each text runs alone (no filling positions). Writes
{"tokens": total ids, "ids": [[...]], "vectors": [[...]]}.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_np  # noqa: E402
import wordpiece_ref  # noqa: E402


def load(bundle):
    cfg = json.load(open(os.path.join(bundle, "config.json")))
    pooling = {"mode": "mean", "normalize": True, "lowercase": True, "max_len": 256}
    path = os.path.join(bundle, "pooling.json")
    if os.path.exists(path):
        p = json.load(open(path))
        if isinstance(p, list):
            p = dict(zip(["mode", "normalize", "lowercase", "max_len"], p))
        pooling.update(p)
    weights = safetensors_np.decode(open(os.path.join(bundle, "model.safetensors"), "rb").read())
    prefix = "bert." if "bert.embeddings.word_embeddings.weight" in weights else ""
    W = {k[len(prefix):]: torch.from_numpy(v) for k, v in weights.items() if k.startswith(prefix)}
    vocab = open(os.path.join(bundle, "vocab.txt"), encoding="utf-8").read()
    tok = wordpiece_ref.WordPiece(vocab, pooling["lowercase"],
                                  min(pooling["max_len"], cfg["max_position_embeddings"]))
    return cfg, pooling, W, tok


def encoder(cfg, W, ids):
    H, nh = cfg["hidden_size"], cfg["num_attention_heads"]
    dh, eps, L = H // nh, cfg["layer_norm_eps"], ids.shape[0]
    act = {"gelu": lambda x: F.gelu(x), "geluapproximate": lambda x: F.gelu(x, approximate="tanh"),
           "relu": F.relu}[cfg["hidden_act"]]
    x = (W["embeddings.word_embeddings.weight"][ids] + W["embeddings.position_embeddings.weight"][:L] +
         W["embeddings.token_type_embeddings.weight"][0])
    x = F.layer_norm(x, (H,), W["embeddings.LayerNorm.weight"], W["embeddings.LayerNorm.bias"], eps)
    for i in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % i

        def lin(name, t):
            return F.linear(t, W[p + name + ".weight"], W[p + name + ".bias"])

        q, k, v = (lin("attention.self." + n, x).view(L, nh, dh).transpose(0, 1) for n in ("query", "key", "value"))
        s = (q @ k.transpose(-1, -2)) / math.sqrt(dh)
        ctx = (s.softmax(-1) @ v).transpose(0, 1).reshape(L, H)
        x = F.layer_norm(lin("attention.output.dense", ctx) + x, (H,), W[p + "attention.output.LayerNorm.weight"],
                         W[p + "attention.output.LayerNorm.bias"], eps)
        y = lin("output.dense", act(lin("intermediate.dense", x)))
        x = F.layer_norm(y + x, (H,), W[p + "output.LayerNorm.weight"], W[p + "output.LayerNorm.bias"], eps)
    return x


def embed(bundle, texts):
    cfg, pooling, W, tok = load(bundle)
    out = {"tokens": 0, "ids": [], "vectors": []}
    with torch.no_grad():
        for text in texts:
            ids = tok.encode(text)
            out["tokens"] += len(ids)
            out["ids"].append(ids)
            h = encoder(cfg, W, torch.tensor(ids, dtype=torch.long))
            v = h[0] if pooling["mode"] == "cls" else h.sum(0) / len(ids)
            if pooling["normalize"]:
                v = v / torch.clamp(torch.sqrt((v * v).sum()), min=1e-12)
            out["vectors"].append([float(x) for x in v.numpy().astype(np.float32)])
    return out


if __name__ == "__main__":
    for job in json.loads(sys.argv[1]):
        texts = json.load(open(job["texts"], encoding="utf-8"))
        json.dump(embed(job["bundle"], texts), open(job["out"], "w"))
