"""Exports the BERT encoder of a bundle folder (made by make_bert.py) as an
ONNX graph with torch.onnx.export: inputs input_ids, attention_mask and
token_type_ids ([batch, positions] int64, both axes dynamic), first output the
last hidden states [batch, positions, hidden]. Writes OUT/model.onnx and copies
vocab.txt (and pooling.json when present), giving a WordPiece-layout ONNX bundle
with the very weights of the BERT bundle.

usage: export_bert_onnx.py BUNDLE OUT
"""
import math
import os
import shutil
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bert_ref  # noqa: E402


class Bert(torch.nn.Module):
    def __init__(self, cfg, W):
        super().__init__()
        self.cfg = cfg
        for name, t in W.items():
            self.register_buffer(name.replace(".", "__"), t.float().clone())

    def w(self, name):
        return getattr(self, name.replace(".", "__"))

    def forward(self, input_ids, attention_mask, token_type_ids):
        cfg = self.cfg
        H, nh = cfg["hidden_size"], cfg["num_attention_heads"]
        dh, eps = H // nh, cfg["layer_norm_eps"]
        act = {"gelu": lambda x: F.gelu(x), "geluapproximate": lambda x: F.gelu(x, approximate="tanh"),
               "relu": F.relu}[cfg["hidden_act"]]
        B, L = input_ids.shape
        positions = torch.arange(L, dtype=torch.long).unsqueeze(0)
        x = (self.w("embeddings.word_embeddings.weight")[input_ids] +
             self.w("embeddings.position_embeddings.weight")[positions] +
             self.w("embeddings.token_type_embeddings.weight")[token_type_ids])
        x = F.layer_norm(x, (H,), self.w("embeddings.LayerNorm.weight"), self.w("embeddings.LayerNorm.bias"), eps)
        bias = (1.0 - attention_mask.to(torch.float32))[:, None, None, :] * -1e9
        for i in range(cfg["num_hidden_layers"]):
            p = "encoder.layer.%d." % i

            def lin(name, t):
                return F.linear(t, self.w(p + name + ".weight"), self.w(p + name + ".bias"))

            q, k, v = (lin("attention.self." + n, x).view(B, L, nh, dh).transpose(1, 2)
                       for n in ("query", "key", "value"))
            s = (q @ k.transpose(-1, -2)) / math.sqrt(dh) + bias
            ctx = (s.softmax(-1) @ v).transpose(1, 2).reshape(B, L, H)
            x = F.layer_norm(lin("attention.output.dense", ctx) + x, (H,), self.w(p + "attention.output.LayerNorm.weight"),
                             self.w(p + "attention.output.LayerNorm.bias"), eps)
            y = lin("output.dense", act(lin("intermediate.dense", x)))
            x = F.layer_norm(y + x, (H,), self.w(p + "output.LayerNorm.weight"), self.w(p + "output.LayerNorm.bias"), eps)
        return x


def main(bundle, out):
    cfg, _, W, _ = bert_ref.load(bundle)
    model = Bert(cfg, W).eval()
    os.makedirs(out, exist_ok=True)
    ids = torch.tensor([[2, 5, 6, 3], [2, 5, 3, 0]], dtype=torch.long)
    mask = (ids != 0).long()
    axes = {0: "batch", 1: "positions"}
    torch.onnx.export(model, (ids, mask, torch.zeros_like(ids)), os.path.join(out, "model.onnx"),
                      input_names=["input_ids", "attention_mask", "token_type_ids"], output_names=["last_hidden_state"],
                      dynamic_axes={"input_ids": axes, "attention_mask": axes, "token_type_ids": axes,
                                    "last_hidden_state": axes},
                      opset_version=14, do_constant_folding=True)
    for name in ("vocab.txt", "pooling.json"):
        if os.path.exists(os.path.join(bundle, name)):
            shutil.copy(os.path.join(bundle, name), os.path.join(out, name))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
