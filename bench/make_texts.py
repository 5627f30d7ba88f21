"""Benchmark texts: COUNT texts of WORDS whole vocabulary words each (one id per word).

usage: make_texts.py VOCAB_TXT COUNT WORDS OUT_JSON
"""
import json
import sys

import numpy as np

vocab = [w for w in open(sys.argv[1], encoding="utf-8").read().split("\n")
         if w.isalpha() and w.islower() and len(w) > 2]
rng = np.random.default_rng(7)
count, words = int(sys.argv[2]), int(sys.argv[3])
texts = [" ".join(rng.choice(vocab, size=words)) for _ in range(count)]
json.dump(texts, open(sys.argv[4], "w"))
