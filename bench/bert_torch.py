"""The torch side of the embedding benchmark: the same BERT bundle and texts,
batches of 32 padded to their longest text with masked attention: one warm-up
pass, then the median of three timed passes.

usage: bert_torch.py BUNDLE TEXTS_JSON THREADS  -> prints one JSON line
"""
import json
import math
import os
import resource
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import bert_ref  # noqa: E402


def encoder(cfg, W, ids, mask):
    B, L = ids.shape
    H, nh = cfg["hidden_size"], cfg["num_attention_heads"]
    dh, eps = H // nh, cfg["layer_norm_eps"]
    x = (W["embeddings.word_embeddings.weight"][ids] + W["embeddings.position_embeddings.weight"][:L] +
         W["embeddings.token_type_embeddings.weight"][0])
    x = F.layer_norm(x, (H,), W["embeddings.LayerNorm.weight"], W["embeddings.LayerNorm.bias"], eps)
    bias = torch.zeros(B, 1, 1, L).masked_fill(mask[:, None, None, :] == 0, float("-inf"))
    for i in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % i

        def lin(name, t):
            return F.linear(t, W[p + name + ".weight"], W[p + name + ".bias"])

        q, k, v = (lin("attention.self." + n, x).view(B, L, nh, dh).transpose(1, 2) for n in ("query", "key", "value"))
        s = (q @ k.transpose(-1, -2)) / math.sqrt(dh) + bias
        ctx = (s.softmax(-1) @ v).transpose(1, 2).reshape(B, L, H)
        x = F.layer_norm(lin("attention.output.dense", ctx) + x, (H,), W[p + "attention.output.LayerNorm.weight"],
                         W[p + "attention.output.LayerNorm.bias"], eps)
        y = lin("output.dense", F.gelu(lin("intermediate.dense", x)))
        x = F.layer_norm(y + x, (H,), W[p + "output.LayerNorm.weight"], W[p + "output.LayerNorm.bias"], eps)
    return x


def main(bundle, texts_path, threads):
    torch.set_num_threads(threads)
    cfg, pooling, W, tok = bert_ref.load(bundle)
    texts = json.load(open(texts_path, encoding="utf-8"))
    with torch.no_grad():
        run(cfg, W, tok, texts)  # warm-up, as the other contenders get
        times = []
        for _ in range(3):
            start = time.perf_counter()
            tokens = run(cfg, W, tok, texts)
            times.append(time.perf_counter() - start)
    seconds = sorted(times)[1]
    print(json.dumps({"seconds": seconds, "tokens": tokens,
                      "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


def run(cfg, W, tok, texts):
    tokens = 0
    for b in range(0, len(texts), 32):
        enc = [tok.encode(t) for t in texts[b:b + 32]]
        tokens += sum(len(e) for e in enc)
        L = max(len(e) for e in enc)
        ids = torch.tensor([e + [tok.vocab["[PAD]"]] * (L - len(e)) for e in enc])
        mask = torch.tensor([[1] * len(e) + [0] * (L - len(e)) for e in enc])
        h = encoder(cfg, W, ids, mask)
        m = mask[:, :, None].float()
        v = (h * m).sum(1) / m.sum(1)
        v = v / torch.clamp(v.norm(dim=1, keepdim=True), min=1e-12)
    return tokens


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
