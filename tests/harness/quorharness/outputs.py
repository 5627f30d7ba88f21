"""The operator's own check of job output documents (transcript and
embed-result), answering with the same result codes the agent uses."""

import json
import math

TRANSCRIPT = "application/vnd.quor.transcript.v1+json"
EMBED_RESULT = "application/vnd.quor.embed-result.v1+json"

WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
                  "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


class Invalid(Exception):
    pass


def norm_ws(text):
    words, cur = [], []
    for c in text:
        if c in WHITE_SPACE:
            if cur:
                words.append("".join(cur))
                cur = []
        else:
            cur.append(c)
    if cur:
        words.append("".join(cur))
    return " ".join(words)


def _pairs(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Invalid("duplicate key")
    return dict(pairs)


def _bad_constant(name):
    raise Invalid("non-finite literal")


def _float(text):
    v = float(text)
    if math.isinf(v):
        raise Invalid("number out of range")
    return v


def _depth(v, d=1):
    if d > 128:
        raise Invalid("too deep")
    if isinstance(v, dict):
        for x in v.values():
            _depth(x, d + 1)
    elif isinstance(v, list):
        for x in v:
            _depth(x, d + 1)


def read_json(data):
    if data.startswith(b"\xef\xbb\xbf"):
        raise Invalid("byte-order mark")
    try:
        text = data.decode("utf-8")
        v = json.loads(text, object_pairs_hook=_pairs, parse_constant=_bad_constant,
                       parse_float=_float)
    except (ValueError, RecursionError, UnicodeDecodeError) as e:
        raise Invalid(str(e))
    _depth(v)
    return v


def _is_num(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    if isinstance(v, int):
        try:
            float(v)
        except OverflowError:
            return False
    return True


def _record(v, names):
    """Named or positional form of a record; returns the values by name."""
    if isinstance(v, list):
        if len(v) != len(names):
            raise Invalid("wrong element count")
        return dict(zip(names, v)), set(names)
    if not isinstance(v, dict):
        raise Invalid("not an object")
    for k in v:
        if k not in names:
            raise Invalid("unknown key")
    return v, set(v)


def read_transcript(data):
    v, present = _record(read_json(data), ["model_id", "language", "text", "segments"])
    for k in ("model_id", "text", "segments"):
        if k not in present:
            raise Invalid("missing key")
    if not isinstance(v["model_id"], str) or not isinstance(v["text"], str):
        raise Invalid("wrong type")
    if v.get("language") is not None and not isinstance(v["language"], str):
        raise Invalid("wrong type")
    if not isinstance(v["segments"], list):
        raise Invalid("wrong type")
    segs = []
    for s in v["segments"]:
        s, present = _record(s, ["start_s", "end_s", "text"])
        if present != {"start_s", "end_s", "text"}:
            raise Invalid("missing key")
        if not _is_num(s["start_s"]) or not _is_num(s["end_s"]) or not isinstance(s["text"], str):
            raise Invalid("wrong type")
        segs.append((float(s["start_s"]), float(s["end_s"]), s["text"]))
    return v["model_id"], v.get("language"), v["text"], segs


def read_embed(data):
    v, present = _record(read_json(data), ["model_id", "dim", "embeddings"])
    if present != {"model_id", "dim", "embeddings"}:
        raise Invalid("missing key")
    dim = v["dim"]
    if not isinstance(v["model_id"], str) or isinstance(dim, bool) or not isinstance(dim, int) \
            or not 0 <= dim < 2**64:
        raise Invalid("wrong type")
    if not isinstance(v["embeddings"], list):
        raise Invalid("wrong type")
    vecs = []
    for e in v["embeddings"]:
        if not isinstance(e, list) or not all(_is_num(x) for x in e):
            raise Invalid("wrong type")
        vecs.append([float(x) for x in e])
    return v["model_id"], dim, vecs


def check_output(media_type, data, model_id, expected_items=None, max_seconds=None):
    """None when the output conforms, else the result code."""
    if media_type == TRANSCRIPT:
        try:
            mid, _, text, segs = read_transcript(data)
        except Invalid:
            return "transcript_schema"
        if mid != model_id:
            return "model_id_mismatch"
        limit = math.inf if max_seconds is None else max_seconds + 1.0
        prev = 0.0
        for start, end, _ in segs:
            if not math.isfinite(start) or end > limit or start > end or start < 0 \
                    or not math.isfinite(end):
                return "segment_times"
            if prev > start:
                return "segment_order"
            prev = start
        if norm_ws(" ".join(s[2] for s in segs)) != norm_ws(text):
            return "segment_text_mismatch"
        return None
    if media_type == EMBED_RESULT:
        try:
            mid, dim, vecs = read_embed(data)
        except Invalid:
            return "embed_schema"
        if mid != model_id:
            return "model_id_mismatch"
        if dim == 0:
            return "dim_mismatch"
        if any(len(x) != dim for x in vecs):
            return "embedding_dim"
        if expected_items is not None and len(vecs) != expected_items:
            return "embedding_count"
        for x in vecs:
            if not all(math.isfinite(e) for e in x):
                return "embedding_non_finite"
            acc = 0.0
            for e in x:
                acc += e * e
            if abs(math.sqrt(acc) - 1.0) > 0.1:
                return "embedding_norm"
        return None
    return "unknown_content_type"
