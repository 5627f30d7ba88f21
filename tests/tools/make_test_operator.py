#!/usr/bin/python3
"""Writes the test operator's key material into tests/fixtures/test-operator/.

The material is committed; run this only to replace it (for instance when the
test certificates near their end). Everything it writes is test material.

    /usr/bin/python3 tests/tools/make_test_operator.py [--out DIR]
"""

import argparse
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quor_sign  # noqa: E402
import operator_keys  # noqa: E402


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca_and_leaf(out):
    start = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
    end = datetime.datetime(2045, 1, 1, tzinfo=datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Brelo test operator CA")])
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                         critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                         critical=False)
          .sign(ca_key, hashes.SHA256()))
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name)
            .public_key(leaf_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False,
                                         False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1")),
            ]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    write(os.path.join(out, "ca.pem"), ca.public_bytes(serialization.Encoding.PEM))
    write(os.path.join(out, "ca.key.pem"), pem_key(ca_key))
    write(os.path.join(out, "server.pem"), leaf.public_bytes(serialization.Encoding.PEM))
    write(os.path.join(out, "server.key.pem"), pem_key(leaf_key))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=operator_keys.FIXTURE_DIR)
    ap.add_argument("--only-tls", action="store_true",
                    help="renew the CA and the server certificate, keep the signing keys")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    if not args.only_tls:
        for name in operator_keys.KEY_FILES:
            write(os.path.join(args.out, name + ".pem"), quor_sign.SigningKey.generate().to_pem())
    make_ca_and_leaf(args.out)
    keys = operator_keys.OperatorKeys(args.out)
    write(os.path.join(args.out, "roots.txt"),
          "".join(quor_sign.spki_b64(keys.root(i).public) + "\n" for i in (1, 2)).encode())


if __name__ == "__main__":
    main()
