"""The torch side of the transcription benchmark: the same bundle and audio,
the reference model of tests/tools/whisper_ref.py with a key/value cache
added to its decoder, greedy decoding over the full step budget, timed.

usage: whisper_torch.py BUNDLE AUDIO_RAW THREADS  -> prints one JSON line
"""
import json
import math
import os
import resource
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import mel_ref  # noqa: E402
import whisper_ref  # noqa: E402


def attend(q, k, v, heads):
    n, d = q.shape
    dh = d // heads
    q, k, v = (t.view(t.shape[0], heads, dh).transpose(0, 1) for t in (q, k, v))
    s = (q @ k.transpose(-1, -2)) / math.sqrt(dh)
    if n > 1:
        m = s.shape[-1]
        s = s.masked_fill(torch.triu(torch.ones(n, m, dtype=torch.bool), m - n + 1), float("-inf"))
    return (s.softmax(-1) @ v).transpose(0, 1).reshape(n, d)


class Cached:
    def __init__(self, m, audio):
        self.m, W, self.h = m, m.W, m.cfg["decoder_attention_heads"]
        self.cross, self.self_kv = [], []
        for i in range(m.cfg["decoder_layers"]):
            p = "model.decoder.layers.%d.encoder_attn" % i
            self.cross.append((F.linear(audio, W[p + ".k_proj.weight"]),
                               F.linear(audio, W[p + ".v_proj.weight"], W[p + ".v_proj.bias"])))
            self.self_kv.append((None, None))

    def step(self, new, first):
        m, W, dd = self.m, self.m.W, "model.decoder."
        ids = torch.tensor(new, dtype=torch.long)
        x = W[dd + "embed_tokens.weight"][ids] + W[dd + "embed_positions.weight"][first:first + len(new)]
        for i in range(m.cfg["decoder_layers"]):
            p = dd + "layers.%d." % i
            a = p + "self_attn"
            h = m.ln(a + "_layer_norm", x)
            k = F.linear(h, W[a + ".k_proj.weight"])
            v = F.linear(h, W[a + ".v_proj.weight"], W[a + ".v_proj.bias"])
            pk, pv = self.self_kv[i]
            k = k if pk is None else torch.cat([pk, k])
            v = v if pv is None else torch.cat([pv, v])
            self.self_kv[i] = (k, v)
            q = F.linear(h, W[a + ".q_proj.weight"], W[a + ".q_proj.bias"])
            x = x + F.linear(attend(q, k, v, self.h), W[a + ".out_proj.weight"], W[a + ".out_proj.bias"])
            c = p + "encoder_attn"
            h = m.ln(c + "_layer_norm", x)
            q = F.linear(h, W[c + ".q_proj.weight"], W[c + ".q_proj.bias"])
            ck, cv = self.cross[i]
            x = x + F.linear(attend(q, ck, cv, self.h), W[c + ".out_proj.weight"], W[c + ".out_proj.bias"])
            x = m.mlp(p, x)
        h = m.ln(dd + "layer_norm", x[-1:])
        return (h @ W[dd + "embed_tokens.weight"].T)[0]


def main(bundle, audio_path, threads):
    torch.set_num_threads(threads)
    m = whisper_ref.Model(bundle)
    x = np.fromfile(audio_path, dtype="<f4")
    t2i = m.token_to_id
    prompt = [t2i["<|startoftranscript|>"], t2i["<|en|>"], t2i["<|transcribe|>"], t2i["<|notimestamps|>"]]
    banned = torch.tensor(m.cfg["suppress_tokens"] + prompt, dtype=torch.long)
    with torch.no_grad():
        # Warm-up, as ours gets: one encoder pass and a few decoder steps.
        warm = m.encode(torch.from_numpy(np.ascontiguousarray(mel_ref.log_mel(x, m.filters)[:, :3000])))
        warm_dec = Cached(m, warm)
        warm_dec.step(list(prompt), 0)
        for i in range(3):
            warm_dec.step(prompt[-1:], len(prompt) + i)
        t0 = time.perf_counter()
        spec = mel_ref.log_mel(x, m.filters)[:, :3000]
        t1 = time.perf_counter()
        audio = m.encode(torch.from_numpy(np.ascontiguousarray(spec)))
        t2 = time.perf_counter()
        dec = Cached(m, audio)
        tokens, steps = list(prompt), 0
        scores = dec.step(tokens, 0)
        while True:
            scores[banned] = float("-inf")
            tokens.append(int(scores.argmax()))
            steps += 1
            if steps >= m.cfg["max_target_positions"] // 2 or len(tokens) >= m.cfg["max_target_positions"]:
                break
            scores = dec.step(tokens[-1:], len(tokens) - 1)
        t3 = time.perf_counter()
    print(json.dumps({"mel_s": t1 - t0, "encoder_s": t2 - t1, "decode_s": t3 - t2, "steps": steps,
                      "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
