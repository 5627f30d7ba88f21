"""Where the test operator's tools and key material live."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

import operator_keys  # noqa: E402

FIXTURES = operator_keys.FIXTURE_DIR
CA_CERT = os.path.join(FIXTURES, "ca.pem")
SERVER_CERT = os.path.join(FIXTURES, "server.pem")
SERVER_KEY = os.path.join(FIXTURES, "server.key.pem")
CA_KEY = os.path.join(FIXTURES, "ca.key.pem")


def odd_certificate(kind, directory):
    """A server certificate the agent must refuse, written to `directory`;
    returns (cert path, key path). kind "other_ca": right names, issued by a
    CA the agent does not trust; "wrong_name": issued by the test CA for a
    name that is not the server's."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    if kind == "other_ca":
        issuer_key = ec.generate_private_key(ec.SECP256R1())
        issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Untrusted Test CA")])
        names = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                 x509.IPAddress(ipaddress.ip_address("::1"))]
    elif kind == "wrong_name":
        with open(CA_KEY, "rb") as f:
            issuer_key = serialization.load_pem_private_key(f.read(), None)
        with open(CA_CERT, "rb") as f:
            issuer = x509.load_pem_x509_certificate(f.read()).subject
        names = [x509.DNSName("wrong.example")]
    else:
        raise ValueError("unknown certificate kind %r" % kind)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0].value
                                                        if kind == "wrong_name" else "localhost")]))
            .issuer_name(issuer).public_key(leaf_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .sign(issuer_key, hashes.SHA256()))
    cert_path = os.path.join(directory, kind + ".pem")
    key_path = os.path.join(directory, kind + ".key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(leaf_key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return cert_path, key_path
