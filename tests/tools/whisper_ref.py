"""Reference speech transcription in torch, written from the transcriber's
rules: windows of 30 s, log-mel (mel_ref), the encoder-decoder recomputed in
full at every step (no caches), language detection, greedy decoding with
suppression and ties to the higher id, byte-level text.

usage: whisper_ref.py JOBS_JSON, a list of {"bundle", "audio" (raw float32),
"language" (hint or null), "out"}. Writes {"language", "segments": [{"start",
"end", "text", "tokens"}], "min_margin"}: min_margin is the smallest gap
between the best and the second-best score over every decision taken.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

# One thread unless told otherwise: the small test models run faster so.
torch.set_num_threads(int(os.environ.get("QUOR_REF_THREADS", "1")))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mel_ref  # noqa: E402
import safetensors_np  # noqa: E402
from make_whisper import byte_chars  # noqa: E402

EPS = 1e-5
WHITE = {0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000} | set(
    range(0x2000, 0x200B))


def language_code(hint):
    if hint is None:
        return None
    code = hint
    for i, ch in enumerate(hint):
        if ch in "-_":
            code = hint[:i]
            break
    code = "".join(c.lower() if "A" <= c <= "Z" else c for c in code)
    if 2 <= len(code.encode()) <= 3 and all("a" <= c <= "z" for c in code):
        return code
    return None


class Model:
    def __init__(self, bundle):
        self.cfg = json.load(open(os.path.join(bundle, "config.json")))
        tok = json.load(open(os.path.join(bundle, "tokenizer.json"), encoding="utf-8"))
        self.W = {k: torch.from_numpy(v) for k, v in
                  safetensors_np.decode(open(os.path.join(bundle, "model.safetensors"), "rb").read()).items()}
        vocab = tok.get("model", {}).get("vocab", {})
        self.id_to_token = {}
        for name in sorted(vocab, key=lambda s: s.encode()):
            if isinstance(vocab[name], int) and vocab[name] >= 0:
                self.id_to_token[vocab[name] & 0xFFFFFFFF] = name
        self.token_to_id = {}
        for e in tok.get("added_tokens", []):
            if isinstance(e.get("id"), int) and e["id"] >= 0 and isinstance(e.get("content"), str):
                self.token_to_id[e["content"]] = e["id"] & 0xFFFFFFFF
        self.filters = mel_ref.mel_filters(self.cfg["num_mel_bins"])
        self.byte_of = {c: b for b, c in enumerate(byte_chars())}

    def attn(self, p, x, kv, causal, heads):
        W = self.W
        d = x.shape[-1]
        dh = d // heads
        q = F.linear(x, W[p + ".q_proj.weight"], W[p + ".q_proj.bias"])
        k = F.linear(kv, W[p + ".k_proj.weight"])
        v = F.linear(kv, W[p + ".v_proj.weight"], W[p + ".v_proj.bias"])
        q, k, v = (t.view(t.shape[0], heads, dh).transpose(0, 1) for t in (q, k, v))
        s = (q @ k.transpose(-1, -2)) / math.sqrt(dh)
        if causal:
            n = s.shape[-1]
            s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
        o = (s.softmax(-1) @ v).transpose(0, 1).reshape(x.shape[0], d)
        return F.linear(o, W[p + ".out_proj.weight"], W[p + ".out_proj.bias"])

    def ln(self, p, x):
        return F.layer_norm(x, (x.shape[-1],), self.W[p + ".weight"], self.W[p + ".bias"], EPS)

    def mlp(self, p, x):
        W = self.W
        h = F.gelu(F.linear(self.ln(p + "final_layer_norm", x), W[p + "fc1.weight"], W[p + "fc1.bias"]))
        return x + F.linear(h, W[p + "fc2.weight"], W[p + "fc2.bias"])

    def encode(self, mel):
        W, c, e = self.W, self.cfg, "model.encoder."
        x = F.gelu(F.conv1d(mel[None], W[e + "conv1.weight"], W[e + "conv1.bias"], padding=1))
        x = F.gelu(F.conv1d(x, W[e + "conv2.weight"], W[e + "conv2.bias"], stride=2, padding=1))[0].T
        x = x + W[e + "embed_positions.weight"][:x.shape[0]]
        for i in range(c["encoder_layers"]):
            p = e + "layers.%d." % i
            x = x + self.attn(p + "self_attn", self.ln(p + "self_attn_layer_norm", x),
                              self.ln(p + "self_attn_layer_norm", x), False, c["encoder_attention_heads"])
            x = self.mlp(p, x)
        return self.ln(e + "layer_norm", x)

    def logits_last(self, tokens, audio):
        W, c, dd = self.W, self.cfg, "model.decoder."
        ids = torch.tensor(tokens, dtype=torch.long)
        x = W[dd + "embed_tokens.weight"][ids] + W[dd + "embed_positions.weight"][:len(tokens)]
        for i in range(c["decoder_layers"]):
            p = dd + "layers.%d." % i
            h = self.ln(p + "self_attn_layer_norm", x)
            x = x + self.attn(p + "self_attn", h, h, True, c["decoder_attention_heads"])
            x = x + self.attn(p + "encoder_attn", self.ln(p + "encoder_attn_layer_norm", x), audio, False,
                              c["decoder_attention_heads"])
            x = self.mlp(p, x)
        h = self.ln(dd + "layer_norm", x[-1:])
        return (h @ W[dd + "embed_tokens.weight"].T)[0].numpy().astype(np.float32)

    def text(self, ids):
        added = set(self.token_to_id.values())
        data = bytearray()
        for i in ids:
            if i in added or i not in self.id_to_token:
                continue
            for ch in self.id_to_token[i]:
                if ch in self.byte_of:
                    data.append(self.byte_of[ch])
        s = data.decode("utf-8", errors="replace")
        a, b = 0, len(s)
        while a < b and ord(s[a]) in WHITE:
            a += 1
        while b > a and ord(s[b - 1]) in WHITE:
            b -= 1
        return s[a:b]


def key(f):
    """Total-order key of a float32."""
    b = np.array([f], dtype=np.float32).view(np.int32)[0]
    return int(b) ^ (0x7FFFFFFF if b < 0 else 0)


def argmax(scores, ids):
    """Best id by total order, the higher id winning ties; and the margin to the runner-up."""
    best, second = None, None
    for i in ids:
        if best is None or key(scores[i]) >= key(scores[best]):
            best, second = i, best
        elif second is None or key(scores[i]) >= key(scores[second]):
            second = i
    margin = float("inf") if second is None else float(scores[best]) - float(scores[second])
    return best, margin


def transcribe(m, x, hint):
    c, t2i = m.cfg, m.token_to_id
    sot, trans, nots, eot = (t2i[t] for t in ("<|startoftranscript|>", "<|transcribe|>", "<|notimestamps|>",
                                               "<|endoftext|>"))
    langs = sorted(((t[2:-2], i) for t, i in sorted(t2i.items(), key=lambda kv: kv[0].encode())
                    if 6 <= len(t.encode()) <= 9 and t.startswith("<|") and t.endswith("|>")
                    and all("a" <= ch <= "z" for ch in t[2:-2])), key=lambda p: p[1])
    code = language_code(hint)
    chosen = None
    if code is not None:
        for lang in langs:
            if lang[0] == code:
                chosen = lang
    out, margin, i, done = [], float("inf"), 0, 0
    banned = list(c.get("suppress_tokens") or []) + [sot, trans, nots] + [l[1] for l in langs]
    with torch.no_grad():
        while done < len(x):
            w = min(480000, len(x) - done)
            spec = mel_ref.log_mel(x[done:done + w], m.filters)[:, :3000]
            audio = m.encode(torch.from_numpy(np.ascontiguousarray(spec)))
            if chosen is None and langs:
                s = m.logits_last([sot], audio)
                ok = [l for l in langs if l[1] < len(s)]
                if ok:
                    best, mg = argmax(s, [l[1] for l in ok])
                    margin = min(margin, mg)
                    chosen = [l for l in ok if l[1] == best][-1]
            tokens = [sot] + ([chosen[1]] if chosen else []) + [trans, nots]
            prompt = len(tokens)
            for _ in range(c["max_target_positions"] // 2):
                if len(tokens) >= c["max_target_positions"]:
                    break
                s = m.logits_last(tokens, audio)
                for b in banned:
                    if b < len(s):
                        s[b] = -np.inf
                best, mg = argmax(s, range(len(s)))
                margin = min(margin, mg)
                if best == eot:
                    break
                tokens.append(best)
            start = np.float32(i * 480000) / np.float32(16000)
            end = start + np.float32(w) / np.float32(16000)
            out.append({"start": float(start), "end": float(np.float32(end)), "text": m.text(tokens[prompt:]),
                        "tokens": tokens[prompt:]})
            done += w
            i += 1
    return {"language": chosen[0] if chosen else None, "segments": out, "min_margin": margin}


def run(job):
    m = Model(job["bundle"])
    x = np.fromfile(job["audio"], dtype="<f4")
    json.dump(transcribe(m, x, job.get("language")), open(job["out"], "w"), ensure_ascii=False)


if __name__ == "__main__":
    import multiprocessing
    jobs = json.loads(sys.argv[1])
    # Jobs are independent: run them side by side, one thread each.
    with multiprocessing.Pool(min(len(jobs), max(1, (os.cpu_count() or 2) // 2))) as pool:
        pool.map(run, jobs)
