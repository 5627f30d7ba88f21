"""Signed-object toolkit of the test operator.

Deterministic CBOR, COSE_Sign1 ES256, P-256 keys and device key ids, written
independently of the C++ protocol library so that the two can check each other.
Runs on Debian's /usr/bin/python3 with python3-cryptography.

Errors are QuorError values whose str() is the same display text the agent
shows ("malformed: not CBOR", "signature invalid", ...).
"""

import base64
import hashlib
import hmac
import math
import os
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature, encode_dss_signature)

# Order of the P-256 group.
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

MAX_DEPTH = 256


# ---------------------------------------------------------------------------
# Errors


class QuorError(Exception):
    """One error of the protocol library: a variant and, for some, a reason."""

    TEXTS = {
        "Malformed": "malformed: {}",
        "WrongType": "wrong object type",
        "BadSignature": "signature invalid",
        "UnknownKey": "unknown signing key",
        "NotValidNow": "expired or not yet valid",
        "KeysetRollback": "keyset rollback",
        "Protocol": "protocol error: {}",
        "Signer": "signer error: {}",
    }

    def __init__(self, variant, reason=None):
        assert variant in self.TEXTS
        self.variant = variant
        self.reason = reason
        super().__init__(self.TEXTS[variant].format(reason))

    def __eq__(self, other):
        return (isinstance(other, QuorError) and self.variant == other.variant
                and self.reason == other.reason)

    def __hash__(self):
        return hash((self.variant, self.reason))


def malformed(reason):
    return QuorError("Malformed", reason)


# ---------------------------------------------------------------------------
# CBOR value tree
#
# integer -> int, byte string -> bytes, text -> str, array -> list,
# map -> CborMap (ordered pairs, duplicates allowed) or dict when building,
# tag -> Tag, booleans -> bool, null -> None, float -> float,
# other simple values -> Simple.


class CborMap:
    """A map that keeps its entries in order and can hold duplicate keys."""

    __slots__ = ("items",)

    def __init__(self, items=()):
        if isinstance(items, dict):
            items = items.items()
        self.items = list(items)

    def __eq__(self, other):
        if isinstance(other, dict):
            other = CborMap(other)
        return isinstance(other, CborMap) and _seq_eq(self.items, other.items)

    def __repr__(self):
        return "CborMap(%r)" % (self.items,)

    def __len__(self):
        return len(self.items)

    def get(self, key, default=None):
        for k, v in self.items:
            if _value_eq(k, key):
                return v
        return default

    def __contains__(self, key):
        return any(_value_eq(k, key) for k, _ in self.items)

    def __getitem__(self, key):
        for k, v in self.items:
            if _value_eq(k, key):
                return v
        raise KeyError(key)

    def to_dict(self):
        return {k: v for k, v in self.items}


class Tag:
    __slots__ = ("number", "value")

    def __init__(self, number, value):
        self.number = number
        self.value = value

    def __eq__(self, other):
        return (isinstance(other, Tag) and self.number == other.number
                and _value_eq(self.value, other.value))

    def __repr__(self):
        return "Tag(%d, %r)" % (self.number, self.value)


class Simple:
    __slots__ = ("number",)

    def __init__(self, number):
        self.number = number

    def __eq__(self, other):
        return isinstance(other, Simple) and self.number == other.number

    def __repr__(self):
        return "Simple(%d)" % self.number


def _kind(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, int):
        return "int"
    if isinstance(v, float):
        return "float"
    if isinstance(v, (bytes, bytearray)):
        return "bytes"
    if isinstance(v, str):
        return "text"
    if isinstance(v, (list, tuple)):
        return "array"
    if isinstance(v, (dict, CborMap)):
        return "map"
    if isinstance(v, Tag):
        return "tag"
    if v is None:
        return "null"
    if isinstance(v, Simple):
        return "simple"
    raise TypeError("not a CBOR value: %r" % (v,))


def _pairs(v):
    return list(v.items()) if isinstance(v, dict) else v.items


def _seq_eq(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, tuple):
            if not (_value_eq(x[0], y[0]) and _value_eq(x[1], y[1])):
                return False
        elif not _value_eq(x, y):
            return False
    return True


def _value_eq(a, b):
    ka, kb = _kind(a), _kind(b)
    if ka != kb:
        return False
    if ka == "array":
        return _seq_eq(list(a), list(b))
    if ka == "map":
        return _seq_eq(_pairs(a), _pairs(b))
    if ka == "float":
        return struct.pack(">d", a) == struct.pack(">d", b) or a == b
    if ka == "bytes":
        return bytes(a) == bytes(b)
    return a == b


# ---------------------------------------------------------------------------
# CBOR writer


def _head(major, arg):
    if arg < 24:
        return bytes([(major << 5) | arg])
    if arg < 0x100:
        return bytes([(major << 5) | 24, arg])
    if arg < 0x10000:
        return bytes([(major << 5) | 25]) + struct.pack(">H", arg)
    if arg < 0x100000000:
        return bytes([(major << 5) | 26]) + struct.pack(">I", arg)
    if arg < 0x10000000000000000:
        return bytes([(major << 5) | 27]) + struct.pack(">Q", arg)
    raise ValueError("CBOR argument out of range")


def _float_bytes(f):
    if math.isnan(f):
        return b"\xf9\x7e\x00"
    exact = struct.pack(">d", f)
    for code, fmt in ((0xF9, ">e"), (0xFA, ">f")):
        try:
            packed = struct.pack(fmt, f)
        except (OverflowError, struct.error):
            continue
        if struct.pack(">d", struct.unpack(fmt, packed)[0]) == exact:
            return bytes([code]) + packed
    return b"\xfb" + exact


def _write(v, out, canonical):
    k = _kind(v)
    if k == "bool":
        out += b"\xf5" if v else b"\xf4"
    elif k == "int":
        if v >= 0:
            out += _head(0, v)
        else:
            out += _head(1, -1 - v)
    elif k == "bytes":
        out += _head(2, len(v))
        out += bytes(v)
    elif k == "text":
        b = v.encode("utf-8")
        out += _head(3, len(b))
        out += b
    elif k == "array":
        out += _head(4, len(v))
        for e in v:
            _write(e, out, canonical)
    elif k == "map":
        pairs = _pairs(v)
        out += _head(5, len(pairs))
        if canonical:
            enc = []
            for key, val in pairs:
                kb = bytearray()
                _write(key, kb, True)
                enc.append((bytes(kb), val))
            enc.sort(key=lambda p: p[0])  # stable
            for kb, val in enc:
                out += kb
                _write(val, out, True)
        else:
            for key, val in pairs:
                _write(key, out, False)
                _write(val, out, False)
    elif k == "tag":
        out += _head(6, v.number)
        _write(v.value, out, canonical)
    elif k == "null":
        out += b"\xf6"
    elif k == "float":
        out += _float_bytes(v)
    elif k == "simple":
        if v.number < 24:
            out += bytes([0xE0 | v.number])
        else:
            out += bytes([0xF8, v.number])


def encode_canonical(v):
    """The canonical encoding: shortest heads, definite lengths, map entries
    sorted by their encoded keys as byte strings."""
    out = bytearray()
    _write(v, out, True)
    return bytes(out)


def encode_as_is(v):
    """Shortest heads, but map entries in the order given (for building
    deliberately non-canonical objects)."""
    out = bytearray()
    _write(v, out, False)
    return bytes(out)


def canonicalize(v):
    k = _kind(v)
    if k == "array":
        return [canonicalize(e) for e in v]
    if k == "map":
        pairs = [(canonicalize(a), canonicalize(b)) for a, b in _pairs(v)]
        pairs.sort(key=lambda p: encode_canonical(p[0]))
        return CborMap(pairs)
    if k == "tag":
        return Tag(v.number, canonicalize(v.value))
    return v


def has_duplicate_keys(v):
    k = _kind(v)
    if k == "array":
        return any(has_duplicate_keys(e) for e in v)
    if k == "tag":
        return has_duplicate_keys(v.value)
    if k == "map":
        pairs = _pairs(v)
        encs = sorted(encode_as_is(a) for a, _ in pairs)
        if any(x == y for x, y in zip(encs, encs[1:])):
            return True
        return any(has_duplicate_keys(a) or has_duplicate_keys(b) for a, b in pairs)
    return False


# ---------------------------------------------------------------------------
# CBOR reader


class _NotCbor(Exception):
    pass


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise _NotCbor()
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def byte(self):
        return self.take(1)[0]

    def argument(self, ai):
        if ai < 24:
            return ai
        if ai == 24:
            return self.byte()
        if ai == 25:
            return struct.unpack(">H", self.take(2))[0]
        if ai == 26:
            return struct.unpack(">I", self.take(4))[0]
        if ai == 27:
            return struct.unpack(">Q", self.take(8))[0]
        raise _NotCbor()  # 28..30 reserved; 31 handled by callers

    def string_chunks(self, major):
        chunks = []
        while True:
            ib = self.byte()
            if ib == 0xFF:
                return chunks
            if ib >> 5 != major or (ib & 31) == 31:
                raise _NotCbor()
            chunks.append(self.take(self.argument(ib & 31)))

    def item(self, depth):
        ib = self.byte()
        major, ai = ib >> 5, ib & 31
        if major in (0, 1):
            n = self.argument(ai)
            return n if major == 0 else -1 - n
        if major in (2, 3):
            if ai == 31:
                chunks = self.string_chunks(major)
            else:
                chunks = [self.take(self.argument(ai))]
            if major == 2:
                return b"".join(chunks)
            try:
                for c in chunks:
                    c.decode("utf-8")
                return b"".join(chunks).decode("utf-8")
            except UnicodeDecodeError:
                raise _NotCbor()
        if major in (4, 5, 6):
            if depth >= MAX_DEPTH:
                raise _NotCbor()
        if major == 4:
            out = []
            if ai == 31:
                while self.peek() != 0xFF:
                    out.append(self.item(depth + 1))
                self.pos += 1
            else:
                for _ in range(self.argument(ai)):
                    out.append(self.item(depth + 1))
            return out
        if major == 5:
            pairs = []
            if ai == 31:
                while self.peek() != 0xFF:
                    key = self.item(depth + 1)
                    pairs.append((key, self.item(depth + 1)))
                self.pos += 1
            else:
                for _ in range(self.argument(ai)):
                    key = self.item(depth + 1)
                    pairs.append((key, self.item(depth + 1)))
            return CborMap(pairs)
        if major == 6:
            if ai == 31:
                raise _NotCbor()
            number = self.argument(ai)
            return Tag(number, self.item(depth + 1))
        # major 7
        if ai < 20:
            return Simple(ai)
        if ai == 20:
            return False
        if ai == 21:
            return True
        if ai == 22:
            return None
        if ai == 23:
            return Simple(23)
        if ai == 24:
            n = self.byte()
            if n < 32:
                raise _NotCbor()
            return Simple(n)
        if ai == 25:
            return struct.unpack(">e", self.take(2))[0]
        if ai == 26:
            return struct.unpack(">f", self.take(4))[0]
        if ai == 27:
            return struct.unpack(">d", self.take(8))[0]
        raise _NotCbor()  # 28..30 reserved, 31 a stray break

    def peek(self):
        if self.pos >= len(self.data):
            raise _NotCbor()
        return self.data[self.pos]


def _decode_one(data):
    r = _Reader(bytes(data))
    try:
        v = r.item(0)
    except (_NotCbor, RecursionError):
        raise malformed("not CBOR")
    return v, r.pos


def decode_any(data):
    v, _ = _decode_one(data)
    if len(encode_canonical(v)) != len(data):
        raise malformed("trailing bytes after CBOR item")
    return v


def decode_deterministic(data):
    v, _ = _decode_one(data)
    if has_duplicate_keys(v):
        raise malformed("duplicate map keys")
    if encode_canonical(v) != bytes(data):
        raise malformed("non-deterministic CBOR encoding")
    return v


# ---------------------------------------------------------------------------
# Closed-map reader


class MapReader:
    def __init__(self, value, required, optional=()):
        if _kind(value) != "map":
            raise malformed("claims must be a map")
        pairs = _pairs(value)
        for k, _ in pairs:
            if not isinstance(k, str):
                raise malformed("non-text map key")
            if k not in required and k not in optional:
                raise malformed("unknown key in closed map")
        self.pairs = pairs
        for name in required:
            if not self.has(name):
                raise malformed("missing required key")

    def has(self, name):
        return any(isinstance(k, str) and k == name for k, _ in self.pairs)

    def raw(self, name):
        for k, v in self.pairs:
            if isinstance(k, str) and k == name:
                return v
        raise malformed("missing required key")

    def text(self, name):
        v = self.raw(name)
        if not isinstance(v, str):
            raise malformed("expected text")
        return v

    def opt_text(self, name):
        if not self.has(name):
            return None
        return self.text(name)

    def uint(self, name):
        v = self.raw(name)
        if _kind(v) != "int" or v < 0:
            raise malformed("expected unsigned integer")
        return v

    def array(self, name):
        v = self.raw(name)
        if _kind(v) != "array":
            raise malformed("expected array")
        return v

    def bytes_n(self, name, n):
        v = self.raw(name)
        if _kind(v) != "bytes":
            raise malformed("expected bytes")
        if len(v) != n:
            raise malformed("wrong byte string length")
        return bytes(v)

    def expect_type(self, tag):
        if self.text("type") != tag:
            raise QuorError("WrongType")


def as_text(v):
    if not isinstance(v, str):
        raise malformed("expected text")
    return v


# ---------------------------------------------------------------------------
# Keys


def sha256(data):
    return hashlib.sha256(data).digest()


SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
SPKI_COMPRESSED_PREFIX = bytes.fromhex("3039301306072a8648ce3d020106082a8648ce3d030107032200")


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def point_bytes(public):
    """The uncompressed SEC1 point 04 || X || Y of a public key."""
    nums = public.public_numbers()
    return b"\x04" + nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")


def spki_der(public):
    return SPKI_PREFIX + point_bytes(public)


def parse_spki(data):
    """Strict reading of a P-256 SubjectPublicKeyInfo; compressed points allowed."""
    data = bytes(data)
    bad = malformed("not a P-256 SPKI key")
    if len(data) == 91 and data.startswith(SPKI_PREFIX) and data[26] == 4:
        point = data[26:]
    elif len(data) == 59 and data.startswith(SPKI_COMPRESSED_PREFIX) and data[26] in (2, 3):
        point = data[26:]
    else:
        raise bad
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    except ValueError:
        raise bad


def device_key_id(public):
    return "dk_" + _b64url(sha256(spki_der(public)))


def spki_b64(public):
    return base64.b64encode(spki_der(public)).decode("ascii")


_WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
                "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")
_B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def b64_decode(text):
    """Strict standard Base64: canonical padding, zero spare bits; Unicode
    white space trimmed at both ends only."""
    bad = malformed("bad base64")
    s = text.strip(_WHITE_SPACE)
    if len(s) % 4:
        raise bad
    if not s:
        return b""
    pad = len(s) - len(s.rstrip("="))
    body = s[:len(s) - pad]
    if pad > 2 or any(c not in _B64_ALPHABET for c in body):
        raise bad
    last = _B64_ALPHABET.index(body[-1])
    if (pad == 1 and last & 0x3) or (pad == 2 and last & 0xF):
        raise bad
    return base64.b64decode(s, validate=True)


class SigningKey:
    """A P-256 private key with its public key, key id and signing."""

    def __init__(self, private, kid=None):
        self.private = private
        self.public = private.public_key()
        self.device_key_id = device_key_id(self.public)
        self.kid = kid if kid is not None else self.device_key_id

    @classmethod
    def generate(cls, kid=None):
        return cls(ec.generate_private_key(ec.SECP256R1()), kid)

    @classmethod
    def from_scalar(cls, d, kid=None):
        return cls(ec.derive_private_key(d, ec.SECP256R1()), kid)

    @classmethod
    def from_pem(cls, data, kid=None):
        key = serialization.load_pem_private_key(data, password=None)
        if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp256r1":
            raise ValueError("not a P-256 private key")
        return cls(key, kid)

    @classmethod
    def load(cls, path, kid=None):
        with open(path, "rb") as f:
            return cls.from_pem(f.read(), kid)

    @property
    def scalar(self):
        return self.private.private_numbers().private_value

    def to_pem(self):
        return self.private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption())

    def to_pkcs8_der(self):
        """The 138-byte PKCS#8 layout, written field by field."""
        return (bytes.fromhex("308187020100301306072a8648ce3d020106082a8648ce3d030107"
                              "046d306b0201010420")
                + self.scalar.to_bytes(32, "big") + bytes.fromhex("a144034200")
                + point_bytes(self.public))

    def spki_der(self):
        return spki_der(self.public)

    def sign_es256(self, message):
        """Deterministic ECDSA (RFC 6979 nonce) over SHA-256(message): r || s,
        s not normalised."""
        n = P256_N
        d = self.scalar
        h = sha256(message)
        e = int.from_bytes(h, "big")
        for k in _rfc6979_nonces(d, h):
            r = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers().x % n
            if r == 0:
                continue
            s = pow(k, -1, n) * (e + r * d) % n
            if s == 0:
                continue
            return r.to_bytes(32, "big") + s.to_bytes(32, "big")
        raise AssertionError("unreachable")

    def sign_es256_random(self, message):
        """ECDSA with a random nonce, through the cryptography library."""
        der = self.private.sign(message, ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def _rfc6979_nonces(d, h1):
    n = P256_N
    x = d.to_bytes(32, "big")
    h = (int.from_bytes(h1, "big") % n).to_bytes(32, "big")
    V = b"\x01" * 32
    K = b"\x00" * 32
    K = hmac.new(K, V + b"\x00" + x + h, "sha256").digest()
    V = hmac.new(K, V, "sha256").digest()
    K = hmac.new(K, V + b"\x01" + x + h, "sha256").digest()
    V = hmac.new(K, V, "sha256").digest()
    while True:
        V = hmac.new(K, V, "sha256").digest()
        k = int.from_bytes(V, "big")
        if 1 <= k < n:
            yield k
        K = hmac.new(K, V + b"\x00", "sha256").digest()
        V = hmac.new(K, V, "sha256").digest()


def verify_es256(public, message, signature):
    """True when the 64-byte r || s signature verifies; any high s accepted."""
    if len(signature) != 64:
        return False
    r = int.from_bytes(signature[:32], "big")
    s = int.from_bytes(signature[32:], "big")
    if not (1 <= r < P256_N and 1 <= s < P256_N):
        return False
    try:
        public.verify(encode_dss_signature(r, s), bytes(message), ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


# ---------------------------------------------------------------------------
# COSE_Sign1 ES256


def protected_header(kid):
    kid_bytes = kid if isinstance(kid, bytes) else kid.encode("utf-8")
    return encode_canonical({1: -7, 4: kid_bytes})


def sig_structure(protected, payload):
    return encode_canonical(["Signature1", bytes(protected), b"", bytes(payload)])


def assemble_sign1(protected, payload, signature, unprotected=None, tag=18):
    """Lay out a COSE_Sign1 from its parts (any of them may be broken on purpose)."""
    body = [bytes(protected), CborMap() if unprotected is None else unprotected,
            bytes(payload), bytes(signature)]
    return encode_canonical(Tag(tag, body) if tag is not None else body)


def sign1(claims, key, kid=None, deterministic=True):
    """Sign a claims map: canonical payload, protected {1: -7, 4: kid}."""
    kid = key.kid if kid is None else kid
    protected = protected_header(kid)
    payload = encode_canonical(claims)
    sig_input = sig_structure(protected, payload)
    sig = key.sign_es256(sig_input) if deterministic else key.sign_es256_random(sig_input)
    return assemble_sign1(protected, payload, sig)


def sign1_bytes(protected, payload, key):
    """Sign arbitrary protected and payload bytes exactly as given."""
    return assemble_sign1(protected, payload, key.sign_es256(sig_structure(protected, payload)))


class Sign1:
    def __init__(self, claims, kid, protected, payload, signature):
        self.claims = claims
        self.kid = kid
        self.protected = protected
        self.payload = payload
        self.signature = signature

    def verify(self, public):
        if not verify_es256(public, sig_structure(self.protected, self.payload), self.signature):
            raise QuorError("BadSignature")

    def claim(self, name, default=None):
        return self.claims.get(name, default)


def parse_sign1(data, expected_type):
    v = decode_any(data)
    if not isinstance(v, Tag) or v.number != 18:
        raise malformed("not a tagged COSE_Sign1")
    arr = v.value
    if _kind(arr) != "array" or len(arr) != 4:
        raise malformed("bad COSE_Sign1 structure")
    protected, unprotected, payload, signature = arr
    if not all(_kind(x) == "bytes" for x in (protected, payload, signature)):
        raise malformed("bad COSE_Sign1 field types")
    if not _value_eq(unprotected, CborMap()):
        raise malformed("unprotected header must be empty")
    if len(signature) != 64:
        raise malformed("bad signature length")
    header = decode_deterministic(protected)
    if _kind(header) != "map":
        raise malformed("protected header must be a map")
    pairs = _pairs(header)
    ok = len(pairs) == 2 and all(
        (k == 1 and _kind(k) == "int" and _kind(val) == "int")
        or (k == 4 and _kind(k) == "int" and _kind(val) == "bytes")
        for k, val in pairs)
    if not ok:
        raise malformed("unexpected header parameters")
    if header[1] != -7:
        raise malformed("unsupported alg")
    try:
        kid = bytes(header[4]).decode("utf-8")
    except UnicodeDecodeError:
        raise malformed("kid not UTF-8")
    claims = decode_deterministic(payload)
    if _kind(claims) != "map":
        raise malformed("claims must be a map")
    if not any(isinstance(k, str) and k == "type" and isinstance(val, str)
               and val == expected_type for k, val in _pairs(claims)):
        raise QuorError("WrongType")
    return Sign1(claims, kid, bytes(protected), bytes(payload), bytes(signature))


def verify_device_object(data, expected_type, public):
    """Parse and verify a device-signed object with the device's public key.
    The kid must be the key's device key id."""
    s = parse_sign1(data, expected_type)
    if s.kid != device_key_id(public):
        raise QuorError("UnknownKey")
    s.verify(public)
    return s


def now_ms():
    import time
    return max(0, time.time_ns() // 1_000_000)


def random_bytes(n):
    return os.urandom(n)
