"""quor-app's update requests trust the operating system's certificate store,
read when the request is made, and (in the test-operator build) the test CA
besides it. Runs inside its own user, mount and network namespace
(tests/harness/in_netns): a CA of the test's own making is bind-mounted over
the system's bundle there, so nothing outside the namespace changes.

    in_netns python3 update_trust_test.py UPDATE_PROBE"""

import datetime
import ipaddress
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import http.server
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("QUOR_UPDATE_PROBE", "")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "test-operator")
FEED = json.dumps({"version": "0.2.1", "url": "https://127.0.0.1/p", "signature": "c2ln"}).encode()


def pem(obj):
    return obj.public_bytes(serialization.Encoding.PEM)


def make_ca(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, directory, name):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    cert_path, key_path = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")
    with open(cert_path, "wb") as f:
        f.write(pem(cert))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(FEED)))
        self.end_headers()
        self.wfile.write(FEED)

    def log_message(self, *args):
        pass


def serve(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check(url):
    p = subprocess.run([PROBE, url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("update_probe: status %d: %s" % (p.returncode, p.stderr))
    return json.loads(p.stdout)


class UpdateTrust(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("QUOR_HARNESS_NETNS") != "1":
            raise unittest.SkipTest("run through tests/harness/in_netns")
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        system_key, system_ca = make_ca("Operating System Test Root")
        bundle = os.path.join(d, "system-bundle.crt")
        with open(bundle, "wb") as f:
            f.write(pem(system_ca))
        # This namespace's own view of the system store: the real one is untouched.
        subprocess.run(["mount", "--bind", bundle, SYSTEM_BUNDLE], check=True)
        other_key, other_ca = make_ca("Nobody's Root")
        cls.servers = {
            "system": serve(*make_leaf(system_key, system_ca, d, "system")),
            "other": serve(*make_leaf(other_key, other_ca, d, "other")),
            "test_ca": serve(os.path.join(FIXTURES, "server.pem"), os.path.join(FIXTURES, "server.key.pem")),
        }

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers.values():
            s.shutdown()
        subprocess.run(["umount", SYSTEM_BUNDLE], check=False)
        cls.dir.cleanup()

    def url(self, which):
        return "https://127.0.0.1:%d/desktop/stable/latest.json" % self.servers[which].server_address[1]

    def test_a_certificate_of_the_system_store_is_trusted(self):
        self.assertEqual(check(self.url("system")), {"answer": {"available": False, "channel": "release"}})

    def test_the_test_ca_is_trusted_besides_the_system_store(self):
        self.assertEqual(check(self.url("test_ca")), {"answer": {"available": False, "channel": "release"}})

    def test_a_certificate_of_another_ca_is_refused(self):
        out = check(self.url("other"))
        self.assertIn("error", out)
        self.assertTrue(out["error"].startswith("The update check failed: "), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
