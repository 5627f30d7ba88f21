#!/usr/bin/python3
"""Trains a tiny sentencepiece Unigram model and writes it as a tokenizer.json
(compiled character map, folded space runs, Metaspace, Unigram, closing </s>),
together with the ids that sentencepiece itself gives for a list of texts.

Usage: make_unigram_tokenizer.py OUT_DIR TEXTS_FILE (a JSON list of texts)
Writes OUT_DIR/tokenizer.json and OUT_DIR/expected.json (one id list per text).
"""
import base64
import io
import json
import sys

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2 as model_pb2

CORPUS = [
    "the quick brown fox jumps over the lazy dog",
    "a journey of a thousand miles begins with a single step",
    "une journée d'été à la plage, café et crème brûlée",
    "über den Wolken muss die Freiheit wohl grenzenlos sein",
    "numbers like 12345 and 67890 appear in text",
    "ｆｕｌｌ ｗｉｄｔｈ letters and ﬁ ligatures get folded",
    "hello world, hello there, hello again",
] * 20


def main():
    out = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as f:
        texts = json.load(f)
    buf = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(CORPUS), model_writer=buf, vocab_size=120,
                                   model_type="unigram", normalization_rule_name="nmt_nfkc",
                                   character_coverage=1.0, bos_id=-1, eos_id=1, unk_id=0, pad_id=-1,
                                   hard_vocab_limit=False)
    proto = model_pb2.ModelProto()
    proto.ParseFromString(buf.getvalue())
    sp = spm.SentencePieceProcessor(model_proto=buf.getvalue())
    vocab = [[p.piece, p.score] for p in proto.pieces]
    tokenizer = {
        "version": "1.0",
        "added_tokens": [
            {"id": 0, "content": "<unk>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
            {"id": 1, "content": "</s>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
        ],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled",
             "precompiled_charsmap": base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        ]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [], "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": None,
        "model": {"type": "Unigram", "unk_id": 0, "vocab": vocab, "byte_fallback": False},
    }
    with open(f"{out}/tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    with open(f"{out}/expected.json", "w") as f:
        json.dump([sp.encode(t) + [1] for t in texts], f)


if __name__ == "__main__":
    main()
