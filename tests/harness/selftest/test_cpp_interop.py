"""The test operator's signing kit against our C++ signed-object library
(through tests/tools/cose_tool): signatures made on one side verify on the
other, deterministic signatures are byte-identical, and every broken object
is refused with the same reason on both sides."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..")))

from quorharness import claims as cl  # noqa: E402
import mint  # noqa: E402
import quor_sign as qs  # noqa: E402

TOOL = os.environ.get("QUOR_COSE_TOOL")


class Tool:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def ask(self, **cmd):
        for k, v in list(cmd.items()):
            if isinstance(v, (bytes, bytearray)):
                cmd[k] = bytes(v).hex()
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("cose_tool ended")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def py_outcome(fn):
    try:
        fn()
        return "ok"
    except qs.QuorError as e:
        return str(e)


@unittest.skipUnless(TOOL, "QUOR_COSE_TOOL not set")
class CppInteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = Tool(TOOL)

    @classmethod
    def tearDownClass(cls):
        cls.tool.close()

    def test_keys_agree(self):
        for key in [qs.SigningKey.generate() for _ in range(3)] + [qs.SigningKey.from_scalar(1)]:
            got = self.tool.ask(op="key", pkcs8=key.to_pkcs8_der())
            self.assertEqual(got["kid"], key.device_key_id)
            self.assertEqual(bytes.fromhex(got["spki"]), key.spki_der())
            self.assertEqual(bytes.fromhex(got["pkcs8"]), key.to_pkcs8_der())
            # The PKCS#8 form OpenSSL writes for the same key reads the same.
            self.assertEqual(self.tool.ask(op="key", pkcs8=key.private.private_bytes(
                qs.serialization.Encoding.DER, qs.serialization.PrivateFormat.PKCS8,
                qs.serialization.NoEncryption()))["kid"], key.device_key_id)

    def test_device_claims_signed_alike(self):
        """Every device-signed kind: C++ and Python make the same bytes (both
        sign deterministically), and the operator's strict check accepts them."""
        key, other = qs.SigningKey.generate(), qs.SigningKey.generate()
        for tag, claims in cl.sample_claims(key, other).items():
            with self.subTest(kind=tag):
                # Hand C++ the claims in a non-canonical entry order.
                shuffled = qs.encode_as_is(dict(reversed(list(claims.items()))))
                got = self.tool.ask(op="sign", pkcs8=key.to_pkcs8_der(), claims=shuffled)
                cpp = bytes.fromhex(got["hex"])
                self.assertEqual(cpp, qs.sign1(claims, key))
                cl.verify(cpp, tag, key.public)

    def test_python_signatures_verify_in_cpp(self):
        key = qs.SigningKey.generate()
        claims = {"type": "quor/result/v1", "job_id": "j"}
        protected = qs.protected_header(key.kid)
        payload = qs.encode_canonical(claims)
        sig = key.sign_es256_random(qs.sig_structure(protected, payload))
        s = int.from_bytes(sig[32:], "big")
        variants = {
            "deterministic": qs.sign1(claims, key),
            "random nonce": qs.assemble_sign1(protected, payload, sig),
            "other s": qs.assemble_sign1(protected, payload,
                                         sig[:32] + (qs.P256_N - s).to_bytes(32, "big")),
        }
        for name, obj in variants.items():
            with self.subTest(variant=name):
                got = self.tool.ask(op="verify", cose=obj, type="quor/result/v1",
                                    spki=key.spki_der())
                self.assertEqual(got, {"ok": True, "kid": key.kid})

    def test_broken_objects_refused_alike(self):
        """The minter's broken envelopes, parsed and verified with the signer's
        key on both sides, give the same outcome text."""
        cases = 0
        for kind, (tag, make) in mint.CASE_TABLES.items():
            signer = mint.DEFAULT_SIGNER[tag]
            public = mint.KEYS.named(signer).public
            for case in make():
                if case.keyset is not None:
                    continue
                want = py_outcome(lambda: qs.parse_sign1(case.data, tag).verify(public))
                got = self.tool.ask(op="verify", cose=case.data, type=tag,
                                    spki=qs.spki_der(public))
                with self.subTest(kind=kind, case=case.name):
                    self.assertEqual(got.get("error", "ok"), want)
                cases += 1
        self.assertGreater(cases, 100)

    def test_cbor_decoders_agree(self):
        table = ["1817", "1700", "fb3ff0000000000000", "f93c00", "", "8201", "a2616101616102",
                 "a2616201616101", "62c328", "1c", "ff", "9f01ff", "5f4161ff", "c11a514b67b0",
                 "a201000100", "f97e00", "f90001", "fa7f800000", "3bffffffffffffffff",
                 "1bffffffffffffffff", "81" * 256 + "00", "81" * 257 + "00", "a0", "80", "40",
                 "60", "f4", "f5", "f6", "d2818101"]
        for hx in table:
            data = bytes.fromhex(hx)
            for mode, fn in (("any", qs.decode_any), ("deterministic", qs.decode_deterministic)):
                with self.subTest(hex=hx[:24], mode=mode):
                    try:
                        want = {"hex": qs.encode_canonical(fn(data)).hex()}
                    except qs.QuorError as e:
                        want = {"error": str(e)}
                    self.assertEqual(self.tool.ask(op="decode", mode=mode, hex=data), want)


if __name__ == "__main__":
    unittest.main()
