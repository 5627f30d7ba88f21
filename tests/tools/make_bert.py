"""Writes a small random-weight BERT bundle (config.json, vocab.txt,
model.safetensors, optional pooling.json) into a folder.

usage: make_bert.py JOBS_JSON, a list of specs, each with "out" (the folder) and
these optional keys: seed, dtype ("F32" | "F16" | "BF16"),
upcast_from (store F32 weights holding exactly the values a dtype keeps),
config (overrides of config.json), pooling (text of pooling.json),
prefix (tensor name prefix, e.g. "bert."), vocab_words (extra vocabulary lines),
base (true: BERT-base shape with a 30,522-line vocabulary),
extra (names of further [3, 5] tensors that the encoder does not read).
"""
import json
import os
import string
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_np  # noqa: E402

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ["hello", "world", "naive", "the", "quick", "brown", "fox", "jump", "##s", "##ing", "##ed", "un",
         "##able", "##ly", "cafe", "caf", "##e", "中", "文", "日", "本", "한", "Hello", "World", "é", "naïve",
         "##é", "σ", "ς", "ο", "δ", "##ς", "##σ", "##ο", "token", "##ize", "##r", "emb", "##ed", "##ding"]


def small_vocab(extra):
    v = list(SPECIALS)
    v += [c for c in string.punctuation]
    v += [c for c in string.ascii_lowercase] + ["##" + c for c in string.ascii_lowercase]
    v += [c for c in string.digits] + ["##" + c for c in string.digits]
    v += WORDS + list(extra)
    return v


def base_vocab(rng):
    v = small_vocab([])
    letters = np.array(list(string.ascii_lowercase))
    seen = set(v)
    while len(v) < 30522:
        w = "".join(rng.choice(letters, size=rng.integers(2, 9)))
        w = ("##" + w) if rng.random() < 0.3 else w
        if w not in seen:
            seen.add(w)
            v.append(w)
    return v


def make_weights(cfg, rng, prefix):
    H, I = cfg["hidden_size"], cfg["intermediate_size"]

    def n(*shape, scale=0.1):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def ln(name):
        return {name + ".weight": 1.0 + n(H), name + ".bias": n(H)}

    w = {
        "embeddings.word_embeddings.weight": n(cfg["vocab_size"], H, scale=0.5),
        "embeddings.position_embeddings.weight": n(cfg["max_position_embeddings"], H, scale=0.2),
        "embeddings.token_type_embeddings.weight": n(cfg["type_vocab_size"], H, scale=0.2),
    }
    w.update(ln("embeddings.LayerNorm"))
    for i in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % i
        for part in ("query", "key", "value"):
            w[p + "attention.self.%s.weight" % part] = n(H, H, scale=0.3)
            w[p + "attention.self.%s.bias" % part] = n(H)
        w[p + "attention.output.dense.weight"] = n(H, H)
        w[p + "attention.output.dense.bias"] = n(H)
        w.update(ln(p + "attention.output.LayerNorm"))
        w[p + "intermediate.dense.weight"] = n(I, H)
        w[p + "intermediate.dense.bias"] = n(I)
        w[p + "output.dense.weight"] = n(H, I)
        w[p + "output.dense.bias"] = n(H)
        w.update(ln(p + "output.LayerNorm"))
    w["pooler.dense.weight"] = n(H, H)
    w["pooler.dense.bias"] = n(H)
    return {prefix + k: v for k, v in w.items()}


def main(out_dir, spec):
    rng = np.random.default_rng(spec.get("seed", 1))
    os.makedirs(out_dir, exist_ok=True)
    if spec.get("base"):
        vocab = base_vocab(rng)
        cfg = {"hidden_size": 768, "num_hidden_layers": 12, "num_attention_heads": 12,
               "intermediate_size": 3072, "max_position_embeddings": 512}
    else:
        vocab = small_vocab(spec.get("vocab_words", []))
        cfg = {"hidden_size": 32, "num_hidden_layers": 2, "num_attention_heads": 4,
               "intermediate_size": 64, "max_position_embeddings": 64}
    cfg.update({"architectures": ["BertModel"], "vocab_size": len(vocab), "hidden_act": "gelu",
                "hidden_dropout_prob": 0.1, "attention_probs_dropout_prob": 0.1, "type_vocab_size": 2,
                "initializer_range": 0.02, "layer_norm_eps": 1e-12, "pad_token_id": 0,
                "position_embedding_type": "absolute", "use_cache": True, "classifier_dropout": None,
                "model_type": "bert"})
    cfg.update(spec.get("config", {}))
    weights = make_weights(cfg, rng, spec.get("prefix", ""))
    for name in spec.get("extra", []):
        weights[name] = rng.standard_normal((3, 5)).astype(np.float32)
    dtype = spec.get("dtype", "F32")
    if spec.get("upcast_from"):
        weights = {k: safetensors_np.quantize(v, spec["upcast_from"]) for k, v in weights.items()}
    with open(os.path.join(out_dir, "model.safetensors"), "wb") as f:
        f.write(safetensors_np.encode(weights, dtype))
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    with open(os.path.join(out_dir, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(vocab) + "\n")
    if spec.get("pooling") is not None:
        with open(os.path.join(out_dir, "pooling.json"), "w") as f:
            f.write(spec["pooling"])


if __name__ == "__main__":
    for job in json.loads(sys.argv[1]):
        main(job["out"], job)
