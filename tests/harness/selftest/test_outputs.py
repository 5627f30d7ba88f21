"""The operator's output-document check against the documented cases."""

import os
import sys
import unittest

sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "..")))

from quorharness.outputs import EMBED_RESULT, TRANSCRIPT, check_output  # noqa: E402


def tr(segs, text="", model="m", extra=""):
    s = ",".join('{"start_s":%s,"end_s":%s,"text":"%s"}' % seg for seg in segs)
    return ('{"model_id":"%s","text":"%s","segments":[%s]%s}' % (model, text, s, extra)).encode()


def em(vecs, dim=2, model="m"):
    return ('{"model_id":"%s","dim":%s,"embeddings":%s}' % (model, dim, vecs)).encode()


class OutputCheckTest(unittest.TestCase):
    def test_table(self):
        table = [
            (TRANSCRIPT.upper(), tr([]), {}, "unknown_content_type"),
            (TRANSCRIPT + "; charset=utf-8", tr([]), {}, "unknown_content_type"),
            (TRANSCRIPT, tr([], " \\t\\n "), {}, None),
            (TRANSCRIPT, tr([], "a"), {}, "segment_text_mismatch"),
            (TRANSCRIPT, tr([], extra=',"language":null'), {}, None),
            (TRANSCRIPT, tr([], extra=',"language":"en"'), {}, None),
            (TRANSCRIPT, tr([], extra=',"language":5'), {}, "transcript_schema"),
            (TRANSCRIPT, tr([], extra=',"x":1'), {}, "transcript_schema"),
            (TRANSCRIPT, tr([], extra=',"text":""'), {}, "transcript_schema"),
            (TRANSCRIPT, tr([]) + b" \n", {}, None),
            (TRANSCRIPT, tr([]) + b"x", {}, "transcript_schema"),
            (TRANSCRIPT, b"\xef\xbb\xbf" + tr([]), {}, "transcript_schema"),
            (TRANSCRIPT, tr([(0, 1, "a")], "a", model="x"), {}, "model_id_mismatch"),
            (TRANSCRIPT, tr([(0, 11.0, "a")], "a"), {"max_seconds": 10.0}, None),
            (TRANSCRIPT, tr([(0, 11.001, "a")], "a"), {"max_seconds": 10.0}, "segment_times"),
            (TRANSCRIPT, tr([(0, 1, "a"), (2, 3, "b"), (2, 3, "c")], "a b c"), {}, None),
            (TRANSCRIPT, tr([(0, 1, "a"), (2, 3, "b"), (1.5, 3, "c")], "a b c"), {},
             "segment_order"),
            (TRANSCRIPT, tr([(0, 1, "a"), (2, 3, "b"), (1.5, 1, "c")], "a b c"), {},
             "segment_times"),
            (TRANSCRIPT, tr([(0, 1, "a  b"), (1, 2, "\\tc")], "a b c"), {}, None),
            (TRANSCRIPT, tr([(0, 1, "b a")], "a b"), {}, "segment_text_mismatch"),
            (TRANSCRIPT, b'["m",null,"",[]]', {}, None),
            (EMBED_RESULT, em("[]", 0), {}, "dim_mismatch"),
            (EMBED_RESULT, em("[]", 3), {}, None),
            (EMBED_RESULT, em("[]", 3), {"expected_items": 1}, "embedding_count"),
            (EMBED_RESULT, em("[[0.6,0.8],[0.9,0.0],[1.05,0.0]]"), {}, None),
            (EMBED_RESULT, em("[[1.1,0.0]]"), {}, "embedding_norm"),
            (EMBED_RESULT, em("[[1.2,0.0]]"), {}, "embedding_norm"),
            (EMBED_RESULT, em("[[0.0,0.0]]"), {}, "embedding_norm"),
            (EMBED_RESULT, em("[[2.0,0.0],[1.0]]"), {}, "embedding_dim"),
            (EMBED_RESULT, em("[[1.0,0.0]]", "3.0"), {}, "embed_schema"),
            (EMBED_RESULT, em("[[1.0,0.0]]", "-1"), {}, "embed_schema"),
            (EMBED_RESULT, em("[[NaN,0.0]]"), {}, "embed_schema"),
            (EMBED_RESULT, em("[[1e400,0.0]]"), {}, "embed_schema"),
            (EMBED_RESULT, em("[[1,0]]", model="x"), {}, "model_id_mismatch"),
        ]
        for media, data, kw, want in table:
            with self.subTest(data=data[:60], media=media):
                self.assertEqual(check_output(media, data, "m", **kw), want)


if __name__ == "__main__":
    unittest.main()
