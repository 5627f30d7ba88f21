#!/usr/bin/python3
"""Writes tests/core/fixtures/tpm_attest.json: TPM 2.0 structures made with
Python's cryptography, independently of quor-core's reader. An RSA-2048 and an
ECC P-256 attestation key (TPM2B_PUBLIC), a P-256 device key held in the TPM
(TPM2B_PUBLIC and its SubjectPublicKeyInfo), a certify statement (TPMS_ATTEST)
over SHA-256 of a nonce, the attestation keys' signatures over it (RSASSA and
RSAPSS with SHA-256, ECDSA raw r||s), the credential-activation HMAC and the
expected deterministic CBOR of the bundle.

Usage: /usr/bin/python3 tests/tools/make_tpm_fixtures.py > tests/core/fixtures/tpm_attest.json
"""
import hashlib
import hmac
import json
import struct
import sys
import uuid

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

ALG_RSA, ALG_SHA256, ALG_NULL, ALG_RSASSA, ALG_ECDSA, ALG_ECC = 0x0001, 0x000B, 0x0010, 0x0014, 0x0018, 0x0023
FIXED_TPM, FIXED_PARENT, SENSITIVE_DATA_ORIGIN, USER_WITH_AUTH = 0x2, 0x10, 0x20, 0x40
RESTRICTED, DECRYPT, SIGN = 0x10000, 0x20000, 0x40000


def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v)


def tpm2b(b):
    return u16(len(b)) + b


def rsa_area(key, attrs, scheme, scheme_hash, sym=False):
    n = key.public_key().public_numbers().n.to_bytes(256, "big")
    out = u16(ALG_RSA) + u16(ALG_SHA256) + u32(attrs) + tpm2b(b"")
    out += u16(0x0006) + u16(128) + u16(0x0043) if sym else u16(ALG_NULL)  # AES-128-CFB for a storage-like EK
    out += u16(scheme) + (u16(scheme_hash) if scheme != ALG_NULL else b"")
    return out + u16(2048) + u32(0) + tpm2b(n)


def ecc_area(key, attrs, scheme, scheme_hash):
    nums = key.public_key().public_numbers()
    out = u16(ALG_ECC) + u16(ALG_SHA256) + u32(attrs) + tpm2b(b"") + u16(ALG_NULL)
    out += u16(scheme) + (u16(scheme_hash) if scheme != ALG_NULL else b"")
    return out + u16(0x0003) + u16(ALG_NULL) + tpm2b(nums.x.to_bytes(32, "big")) + tpm2b(nums.y.to_bytes(32, "big"))


def name(area):
    return u16(ALG_SHA256) + hashlib.sha256(area).digest()


def certify(extra, certified_name, kind=0x8017, magic=0xFF544347):
    return (u32(magic) + u16(kind) + tpm2b(b"\x00\x0b" + b"\x11" * 32) + tpm2b(extra) +
            bytes(range(17)) + bytes(range(8)) + tpm2b(certified_name) + tpm2b(b"\x00\x0b" + b"\x22" * 32))


def main():
    aik_attrs = FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | USER_WITH_AUTH | RESTRICTED | SIGN
    ek_attrs = FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | RESTRICTED | DECRYPT
    ek = rsa.generate_private_key(65537, 2048)
    aik_rsa = rsa.generate_private_key(65537, 2048)
    aik_ecc = ec.generate_private_key(ec.SECP256R1())
    device = ec.generate_private_key(ec.SECP256R1())
    other = ec.generate_private_key(ec.SECP256R1())

    ek_area = rsa_area(ek, ek_attrs, ALG_NULL, 0, sym=True)
    aik_rsa_area = rsa_area(aik_rsa, aik_attrs, ALG_RSASSA, ALG_SHA256)
    aik_ecc_area = ecc_area(aik_ecc, aik_attrs, ALG_ECDSA, ALG_SHA256)
    device_area = ecc_area(device, FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | USER_WITH_AUTH | SIGN,
                           ALG_NULL, 0)
    device_spki = device.public_key().public_bytes(serialization.Encoding.DER,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo)
    other_spki = other.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
    nonce = bytes(range(32))
    attest = certify(hashlib.sha256(nonce).digest(), name(device_area))

    sig_rsassa = aik_rsa.sign(attest, padding.PKCS1v15(), hashes.SHA256())
    sig_rsapss = aik_rsa.sign(attest, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    r, s = decode_dss_signature(aik_ecc.sign(attest, ec.ECDSA(hashes.SHA256())))
    sig_ecdsa_raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")

    secret = b"credential secret released by the TPM"
    challenge_id = "3f2c0b7e-9a41-4d2e-8c55-6b1e0f2a9d10"
    activation = hmac.new(secret, b"quor/tpm-activate/v1" + uuid.UUID(challenge_id).bytes, hashlib.sha256).digest()
    # The ECDSA signature as a TPMT_SIGNATURE, the normalised form.
    sig_ecdsa_tpmt = u16(ALG_ECDSA) + u16(ALG_SHA256) + tpm2b(sig_ecdsa_raw[:32]) + tpm2b(sig_ecdsa_raw[32:])
    bundle = {"v": 2, "ek_public": tpm2b(ek_area), "aik_public": tpm2b(aik_ecc_area), "certify_info": attest,
              "certify_sig": sig_ecdsa_tpmt, "activation": activation}
    ek_cert = b"0\x82 stand-in EK certificate"
    bundle_with_cert = dict(bundle, ek_cert=ek_cert)

    out = {
        "ek_public": tpm2b(ek_area), "aik_rsa_public": tpm2b(aik_rsa_area), "aik_ecc_public": tpm2b(aik_ecc_area),
        "aik_rsa_modulus": aik_rsa.public_key().public_numbers().n.to_bytes(256, "big"),
        "aik_ecc_x": aik_ecc.public_key().public_numbers().x.to_bytes(32, "big"),
        "device_public": tpm2b(device_area), "device_name": name(device_area),
        "device_spki": device_spki, "other_spki": other_spki,
        "nonce": nonce, "attest": attest,
        "attest_certify_0x8018": certify(hashlib.sha256(nonce).digest(), name(device_area), kind=0x8018),
        "attest_bad_magic": certify(hashlib.sha256(nonce).digest(), name(device_area), magic=0xFF544348),
        "attest_other_nonce": certify(hashlib.sha256(b"x" * 32).digest(), name(device_area)),
        "sig_rsassa_raw": sig_rsassa, "sig_rsapss_raw": sig_rsapss, "sig_ecdsa_raw": sig_ecdsa_raw,
        "sig_rsassa_tpmt": u16(ALG_RSASSA) + u16(ALG_SHA256) + tpm2b(sig_rsassa),
        "sig_rsapss_tpmt": u16(0x0016) + u16(ALG_SHA256) + tpm2b(sig_rsapss),
        "sig_ecdsa_tpmt": sig_ecdsa_tpmt,
        "secret": secret, "activation": activation, "ek_cert": ek_cert,
        "bundle_cbor": cbor2.dumps(bundle, canonical=True),
        "bundle_cbor_with_cert": cbor2.dumps(bundle_with_cert, canonical=True),
    }
    doc = {k: v.hex() for k, v in out.items()}
    doc["challenge_id"] = challenge_id
    json.dump(doc, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
