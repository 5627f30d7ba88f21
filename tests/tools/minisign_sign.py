#!/usr/bin/python3
"""Signs a file in the minisign format with Python `cryptography` (an
implementation independent of quor-app's), for quor-app's update tests.

  minisign_sign.py KEY.pem PUBFILE DATA --comment TEXT [--alg ED|Ed] [--key-id HEX]

Prints the signature file's text. ED signs the BLAKE2b-512 of the data, Ed the
data itself; the global signature covers the signature and the trusted comment.
--key-id overrides the key id written into the signature (a wrong-key fixture).
"""
import argparse, base64, hashlib, sys

from cryptography.hazmat.primitives import serialization


def sign(key_pem, key_id, data, comment, alg="ED"):
    key = serialization.load_pem_private_key(key_pem, None)
    message = hashlib.blake2b(data, digest_size=64).digest() if alg == "ED" else data
    sig = key.sign(message)
    glob = key.sign(sig + comment.encode())
    return ("untrusted comment: signature from minisign secret key\n"
            + base64.b64encode(alg.encode() + key_id + sig).decode() + "\n"
            + "trusted comment: " + comment + "\n"
            + base64.b64encode(glob).decode() + "\n")


def key_id_of(pubfile_text):
    return base64.b64decode(pubfile_text.splitlines()[1])[2:10]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("key")
    ap.add_argument("pub")
    ap.add_argument("data")
    ap.add_argument("--comment", required=True)
    ap.add_argument("--alg", default="ED")
    ap.add_argument("--key-id")
    a = ap.parse_args()
    kid = bytes.fromhex(a.key_id) if a.key_id else key_id_of(open(a.pub).read())
    sys.stdout.write(sign(open(a.key, "rb").read(), kid, open(a.data, "rb").read(), a.comment, a.alg))


if __name__ == "__main__":
    main()
