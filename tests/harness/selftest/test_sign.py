"""Self-tests of the signed-object toolkit and the fixture minter."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "tools")))

import cbor2  # noqa: E402

import mint  # noqa: E402
import quor_sign as qs  # noqa: E402
from quor_sign import CborMap, QuorError  # noqa: E402

SAMPLE_D = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721


def err(fn, *args):
    try:
        fn(*args)
    except QuorError as e:
        return str(e)
    return "ok"


class CborTest(unittest.TestCase):
    def test_decoder_table(self):
        # hex input, decode_any outcome, decode_deterministic outcome
        table = [
            ("1817", "malformed: trailing bytes after CBOR item",
             "malformed: non-deterministic CBOR encoding"),
            ("1700", "malformed: trailing bytes after CBOR item",
             "malformed: non-deterministic CBOR encoding"),
            ("fb3ff0000000000000", "malformed: trailing bytes after CBOR item",
             "malformed: non-deterministic CBOR encoding"),
            ("f93c00", "ok", "ok"),
            ("", "malformed: not CBOR", "malformed: not CBOR"),
            ("8201", "malformed: not CBOR", "malformed: not CBOR"),
            ("a2616101616102", "ok", "malformed: duplicate map keys"),
            ("a2616201616101", "ok", "malformed: non-deterministic CBOR encoding"),
            ("62c328", "malformed: not CBOR", "malformed: not CBOR"),  # bad UTF-8
            ("1c", "malformed: not CBOR", "malformed: not CBOR"),      # reserved
            ("ff", "malformed: not CBOR", "malformed: not CBOR"),      # stray break
            ("9f01ff", "malformed: trailing bytes after CBOR item",
             "malformed: non-deterministic CBOR encoding"),
            ("81" * 256 + "00", "ok", "ok"),
            ("81" * 257 + "00", "malformed: not CBOR", "malformed: not CBOR"),
        ]
        for hx, want_any, want_det in table:
            data = bytes.fromhex(hx)
            with self.subTest(hx=hx[:20]):
                self.assertEqual(err(qs.decode_any, data), want_any)
                self.assertEqual(err(qs.decode_deterministic, data), want_det)

    def test_key_order(self):
        built = {"type": 1, "version": 2, "issued_at": 3, "keys": 4}
        enc = qs.encode_canonical(built)
        self.assertTrue(enc.startswith(bytes.fromhex("a4646b657973")))
        self.assertEqual(qs.encode_canonical({24: 0, -1: 0, 1: 0, 23: 0, 4: 0, 10: 0, "a": 0}),
                         bytes.fromhex("a7010004000a0017001818002000616100"))
        self.assertEqual(err(qs.decode_deterministic, qs.encode_as_is(built)),
                         "malformed: non-deterministic CBOR encoding")

    def test_floats_shortest(self):
        for value, hx in [(1.0, "f93c00"), (0.5, "f93800"), (-0.0, "f98000"),
                          (float("inf"), "f97c00"), (100000.0, "fa47c35000"),
                          (1.1, "fb3ff199999999999a"), (float("nan"), "f97e00")]:
            self.assertEqual(qs.encode_canonical(value).hex(), hx)

    def test_cbor2_agrees(self):
        value = {"type": "x", "n": -300, "big": 2**64 - 1, "neg": -2**64, "b": b"\x00" * 30,
                 "list": [1, [2, {"k": True}], None, 1.5], "f": 100000.0}
        enc = qs.encode_canonical(value)
        self.assertEqual(cbor2.loads(enc), value)
        self.assertEqual(qs.decode_deterministic(enc), qs.canonicalize(value))
        self.assertEqual(qs.encode_canonical(qs.decode_any(cbor2.dumps(value, canonical=True))),
                         enc)

    def test_map_reader(self):
        r = lambda v, req, opt=(): qs.MapReader(v, req, opt)  # noqa: E731
        self.assertEqual(err(r, {"type": "a", "x": 1}, ("type",)),
                         "malformed: unknown key in closed map")
        self.assertEqual(err(r, CborMap([(1, 1)]), ("type",)), "malformed: non-text map key")
        self.assertEqual(err(r, [], ("type",)), "malformed: claims must be a map")
        self.assertEqual(err(r, {}, ("type",)), "malformed: missing required key")
        m = qs.MapReader({"t": None, "u": -1, "v": 2**64 - 1, "b": b""}, (), ("t", "u", "v", "b"))
        self.assertEqual(err(m.opt_text, "t"), "malformed: expected text")
        self.assertEqual(err(m.uint, "u"), "malformed: expected unsigned integer")
        self.assertEqual(m.uint("v"), 2**64 - 1)
        self.assertEqual(err(m.bytes_n, "b", 32), "malformed: wrong byte string length")
        self.assertEqual(err(qs.MapReader({"type": "quor/keyset/v1 "}, ("type",)).expect_type,
                             "quor/keyset/v1"), "wrong object type")


class KeysTest(unittest.TestCase):
    def test_rfc6979_vectors(self):
        k = qs.SigningKey.from_scalar(SAMPLE_D)
        self.assertEqual(k.sign_es256(b"sample").hex().upper(),
                         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
                         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8")
        self.assertEqual(k.sign_es256(b"test").hex().upper(),
                         "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
                         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083")
        self.assertEqual(k.device_key_id, "dk_Wnp4zKSg9CDZvGK7Zpw8J1njn3I9OuENy-DwgVoH7NQ")

    def test_layouts(self):
        k = qs.SigningKey.generate()
        der = k.to_pkcs8_der()
        self.assertEqual(len(der), 138)
        self.assertTrue(der.startswith(bytes.fromhex("308187020100301306")))
        from cryptography.hazmat.primitives import serialization
        back = serialization.load_der_private_key(der, None)
        self.assertEqual(back.private_numbers().private_value, k.scalar)
        self.assertEqual(len(k.spki_der()), 91)
        self.assertEqual(len(k.device_key_id), 46)

    def test_parse_spki(self):
        k = qs.SigningKey.generate()
        spki = k.spki_der()
        x = spki[27:59]
        y = int.from_bytes(spki[59:], "big")
        compressed = qs.SPKI_COMPRESSED_PREFIX + bytes([2 + (y & 1)]) + x
        self.assertEqual(qs.device_key_id(qs.parse_spki(compressed)), k.device_key_id)
        bad = "malformed: not a P-256 SPKI key"
        self.assertEqual(err(qs.parse_spki, spki + b"\x00"), bad)
        self.assertEqual(err(qs.parse_spki, spki[:25] + b"\x01" + spki[26:]), bad)
        off_curve = spki[:-1] + bytes([spki[-1] ^ 1])
        self.assertEqual(err(qs.parse_spki, off_curve), bad)

    def test_b64(self):
        for text, want in [("QUJD", b"ABC"), (" QUJD\n", b"ABC"), ("QUI=", b"AB"), ("", b"")]:
            self.assertEqual(qs.b64_decode(text), want)
        for text in ["QUJ D", "QUJ", "QUJD=", "QUJ=", "QU-D", "QU_D"]:
            self.assertEqual(err(qs.b64_decode, text), "malformed: bad base64")


class CoseTest(unittest.TestCase):
    def test_device_prefix_and_roundtrip(self):
        k = qs.SigningKey.generate()
        obj = qs.sign1({"type": "quor/hello/v1", "ts": 1}, k)
        self.assertTrue(obj.startswith(bytes.fromhex("d2845834a2012604582e") + k.kid.encode()))
        s = qs.verify_device_object(obj, "quor/hello/v1", k.public)
        self.assertEqual(s.claims["ts"], 1)
        self.assertEqual(err(qs.parse_sign1, obj, "quor/result/v1"), "wrong object type")

    def test_random_nonce_signature_verifies(self):
        k = qs.SigningKey.generate()
        sig = k.sign_es256_random(b"m")
        self.assertTrue(qs.verify_es256(k.public, b"m", sig))
        self.assertFalse(qs.verify_es256(k.public, b"n", sig))


class MintTest(unittest.TestCase):
    def test_case_tables_agree_with_independent_verifier(self):
        keyset = mint.mint_keyset()
        for kind, (_, cases) in mint.CASE_TABLES.items():
            for case in cases():
                with self.subTest(kind=kind, case=case.name):
                    full, reader = mint.evaluate(kind, case, keyset)
                    self.assertEqual(full, case.expect)
                    self.assertEqual(reader, case.expect_reader)

    def test_cases_command_writes_table(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(mint.main(["cases", "lease", "-d", d]), 0)
            with open(os.path.join(d, "cases.tsv")) as f:
                rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
            self.assertTrue(all(len(r) == 7 for r in rows))
            self.assertTrue(all(os.path.exists(os.path.join(d, r[1])) for r in rows))

    def test_lease_bound_to_manifest_and_input(self):
        man = mint.mint_manifest()
        key = qs.SigningKey.generate()
        lease = mint.mint_lease(device_key_id=key.device_key_id, model_hash=mint.model_hash(man),
                                input_sha256=qs.sha256(b"in"), input_bytes=2)
        ks = mint.verify_keyset(mint.mint_keyset(), mint.test_roots(), 0)
        _, mh = ks.verify_manifest(man, mint.FIXED_NOW)
        s = ks.verify_lease_envelope(lease, mint.FIXED_NOW)
        self.assertEqual(s.claims["model_hash"], mh)
        self.assertEqual(s.claims["device_key_id"], key.device_key_id)


if __name__ == "__main__":
    unittest.main()
