#!/usr/bin/python3
"""Fixture minter of the test operator.

Makes key sets, model manifests, lease envelopes and benchmark workloads signed
with the committed test roots and working keys (tests/fixtures/test-operator/),
valid ones and each kind of broken one. Usable as a module (the fake operator
of tests/harness imports it) and as a command:

  mint.py keyset   [--version N] [--signer root1|root2|PURPOSE|PEM] ... -o FILE
  mint.py manifest [--file PATH ...] [--format F] [--runtime R] ...     -o FILE
  mint.py lease    [--device-key PEM] [--manifest FILE] [--input FILE] ... -o FILE
  mint.py workload [--device-key PEM] [--manifest FILE] ...             -o FILE
  mint.py cases    {keyset|manifest|lease|workload|all} -d DIR
  mint.py sign     --claims JSON --key PEM [--kid KID]                  -o FILE
  mint.py verify   FILE --type TAG (--key PEM | --spki-b64 B64 | --keyset FILE --purpose P)
  mint.py show FILE | hash FILE | roots | key -o PEM

Every object command takes --set KEY=JSON (repeatable; a JSON object
{"$hex": "..."} stands for a byte string), --del KEY, --kid KID,
--format-out raw|hex|b64 and --now MS (the fixed time that fills every
timestamp; the default is a fixed time, 1800000000000).

`cases` writes one file per case and DIR/cases.tsv with the columns
  name  file  keyset  t_ms  min_version  expect  expect_reader
where expect is the display text of the outcome of the full verification
(key set: against both roots with min_version; other kinds: against the named
key set at t_ms) and expect_reader that of the claims reader alone run on the
decoded payload ("-" when the case breaks the envelope, not the claims);
"ok" means accepted.
"""

import argparse
import base64
import json
import os
import sys
import uuid as uuidlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quor_sign as qs  # noqa: E402
from quor_sign import CborMap, QuorError, Tag, malformed  # noqa: E402
import operator_keys  # noqa: E402
from operator_keys import KEY_NOT_AFTER, KEY_NOT_BEFORE, PURPOSES, working_kid  # noqa: E402

# Name of the built-in tensor runtime that manifests name in "runtime" (a build
# setting of the programs; the test-operator build keeps the default).
TENSOR_RUNTIME = os.environ.get("QUOR_TENSOR_RUNTIME", "quortensor")

# The fixed time that fills the timestamps of minted objects unless --now says otherwise.
FIXED_NOW = 1_800_000_000_000

TAG_KEYSET = "quor/keyset/v1"
TAG_MANIFEST = "quor/model-manifest/v1"
TAG_LEASE = "quor/lease-envelope/v1"
TAG_WORKLOAD = "quor/benchmark-workload/v1"

INPUT_FLAC = "audio/flac;rate=16000;channels=1"
INPUT_EMBED = "application/vnd.quor.embed-batch.v1+json"
INPUT_FORMATS = (INPUT_FLAC, INPUT_EMBED)
UNIT_TYPES = ("audio_sec", "token", "image")
MODEL_FORMATS = ("safetensors", "gguf", "onnx", "ct2")

DEFAULT_DEVICE_ID = "0b6f1f4e-3c1a-4d7e-9b2a-5f6c7d8e9f01"
DEFAULT_JOB_ID = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
DEFAULT_LEASE_ID = "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"
DEFAULT_BENCHMARK_ID = "c0ffee00-1234-4abc-8def-0123456789ab"

KEYS = operator_keys.OperatorKeys()


# ---------------------------------------------------------------------------
# Claims builders (plain dicts; the signer writes them canonically)


def keyset_entry(kid, purpose, key, alg=-7, not_before=KEY_NOT_BEFORE, not_after=KEY_NOT_AFTER):
    public = key.spki_der() if isinstance(key, qs.SigningKey) else bytes(key)
    return {"kid": kid, "alg": alg, "purpose": purpose, "public_key": public,
            "not_before": not_before, "not_after": not_after}


def standard_entries(not_before=KEY_NOT_BEFORE, not_after=KEY_NOT_AFTER):
    return [keyset_entry(working_kid(p), p, KEYS.working(p), not_before=not_before,
                         not_after=not_after) for p in PURPOSES]


def keyset_claims(version=1, issued_at=FIXED_NOW, entries=None):
    return {"type": TAG_KEYSET, "version": version, "issued_at": issued_at,
            "keys": standard_entries() if entries is None else entries}


def manifest_file(path, content=None, size=None, sha256=None):
    if content is not None:
        size, sha256 = len(content), qs.sha256(content)
    return {"path": path, "size": size if size is not None else 0,
            "sha256": sha256 if sha256 is not None else qs.sha256(b"")}


def manifest_claims(model_id="test-embed-mini", files=None, fmt="safetensors",
                    runtime=TENSOR_RUNTIME, input_format=INPUT_EMBED, approvals=("alice", "bob"),
                    approval_mode=None, issued_at=FIXED_NOW, version="1"):
    if files is None:
        files = [manifest_file("model.safetensors", b"weights"),
                 manifest_file("config.json", b"{}"),
                 manifest_file("vocab.txt", b"[PAD]\n")]
    claims = {
        "type": TAG_MANIFEST, "model_id": model_id, "version": version,
        "source": {"repo": "test-operator/" + model_id, "commit": "0" * 40},
        "license": "apache-2.0", "format": fmt, "runtime": runtime,
        "quantization": "f32", "files": list(files), "min_vram_mb": 0, "min_ram_mb": 256,
        "tolerance_class": "strict", "tiers": ["cpu"], "input_format": input_format,
        "issued_at": issued_at, "approvals": list(approvals),
    }
    if approval_mode is not None:
        claims["approval_mode"] = approval_mode
    return claims


def lease_claims(job_id=DEFAULT_JOB_ID, lease_id=DEFAULT_LEASE_ID, device_id=DEFAULT_DEVICE_ID,
                 device_key_id=None, model_id="test-embed-mini", model_hash=None,
                 input_sha256=None, input_format=INPUT_EMBED, input_bytes=0, unit_type="token",
                 issued_at=FIXED_NOW, deadline=None, language=None):
    claims = {
        "type": TAG_LEASE, "job_id": job_id, "lease_id": lease_id, "device_id": device_id,
        "device_key_id": device_key_id or default_device_key_id(),
        "model_id": model_id, "model_hash": model_hash or bytes(32),
        "input_sha256": input_sha256 or qs.sha256(b""), "input_format": input_format,
        "input_bytes": input_bytes, "unit_type": unit_type, "issued_at": issued_at,
        "deadline": issued_at + 3_600_000 if deadline is None else deadline,
    }
    if language is not None:
        claims["language"] = language
    return claims


def workload_claims(benchmark_id=DEFAULT_BENCHMARK_ID, device_id=DEFAULT_DEVICE_ID,
                    device_key_id=None, model_id="test-embed-mini", model_hash=None,
                    bundle_sha256=None, nonce=None, min_duration_s=1200, issued_at=FIXED_NOW,
                    expires_at=None):
    return {
        "type": TAG_WORKLOAD, "benchmark_id": benchmark_id, "device_id": device_id,
        "device_key_id": device_key_id or default_device_key_id(),
        "model_id": model_id, "model_hash": model_hash or bytes(32),
        "bundle_sha256": bundle_sha256 or qs.sha256(b""), "nonce": nonce or bytes(range(32)),
        "min_duration_s": min_duration_s, "issued_at": issued_at,
        "expires_at": issued_at + 86_400_000 if expires_at is None else expires_at,
    }


def default_device_key_id():
    # The key id of the RFC 6979 sample key; any 46-character id passes the readers.
    return "dk_Wnp4zKSg9CDZvGK7Zpw8J1njn3I9OuENy-DwgVoH7NQ"


def new_uuid():
    return str(uuidlib.uuid4())


# ---------------------------------------------------------------------------
# Signing


DEFAULT_SIGNER = {TAG_KEYSET: "root1", TAG_MANIFEST: "registry", TAG_LEASE: "dispatch",
                  TAG_WORKLOAD: "benchmark"}


def sign(claims, signer, kid=None):
    key = KEYS.named(signer) if isinstance(signer, str) else signer
    return qs.sign1(claims, key, kid=kid)


def mint_keyset(**kw):
    return sign(keyset_claims(**kw), "root1")


def mint_manifest(**kw):
    return sign(manifest_claims(**kw), "registry")


def mint_lease(**kw):
    return sign(lease_claims(**kw), "dispatch")


def mint_workload(**kw):
    return sign(workload_claims(**kw), "benchmark")


def model_hash(manifest_bytes):
    """The model hash: SHA-256 of the manifest's payload bytes."""
    v = qs.decode_any(manifest_bytes)
    return qs.sha256(v.value[2])


# ---------------------------------------------------------------------------
# Independent verification (used by the fake operator and the self-tests)


class TrustedKeySet:
    def __init__(self, keys, version, issued_at, raw, root):
        self.keys, self.version, self.issued_at, self.raw, self.root = (
            keys, version, issued_at, raw, root)

    def key(self, kid, purpose, t):
        entry = next((e for e in self.keys if e["kid"] == kid and e["purpose"] == purpose), None)
        if entry is None or entry["alg"] != -7:
            raise QuorError("UnknownKey")
        if t < entry["not_before"] or t > entry["not_after"]:
            raise QuorError("NotValidNow")
        return qs.parse_spki(entry["public_key"])

    def verify_obj(self, data, tag, purpose, t):
        s = qs.parse_sign1(data, tag)
        s.verify(self.key(s.kid, purpose, t))
        return s

    def verify_manifest(self, data, t):
        s = self.verify_obj(data, TAG_MANIFEST, "registry", t)
        read_manifest(s.claims)
        return s, qs.sha256(s.payload)

    def verify_lease_envelope(self, data, t):
        s = self.verify_obj(data, TAG_LEASE, "dispatch", t)
        read_lease(s.claims)
        return s

    def verify_benchmark_workload(self, data, t):
        s = self.verify_obj(data, TAG_WORKLOAD, "benchmark", t)
        read_workload(s.claims)
        return s


def verify_keyset(data, roots, min_version):
    s = qs.parse_sign1(data, TAG_KEYSET)
    root = None
    for r in roots:
        try:
            s.verify(r)
            root = r
            break
        except QuorError:
            pass
    if root is None:
        raise QuorError("BadSignature")
    keys, version, issued_at = read_keyset(s.claims)
    if version < min_version:
        raise QuorError("KeysetRollback")
    return TrustedKeySet(keys, version, issued_at, bytes(data), root)


def test_roots():
    return [KEYS.root(1).public, KEYS.root(2).public]


def read_keyset(claims):
    m = qs.MapReader(claims, ("type", "version", "issued_at", "keys"))
    m.expect_type(TAG_KEYSET)
    keys = m.array("keys")
    if not keys:
        raise malformed("keys must be non-empty")
    out = []
    for e in keys:
        r = qs.MapReader(e, ("kid", "alg", "purpose", "public_key", "not_before", "not_after"))
        alg = r.raw("alg")
        if qs._kind(alg) != "int":
            raise malformed("expected integer")
        if not -2**63 <= alg < 2**63:
            raise malformed("integer out of range")
        if alg not in (-7, -8):
            raise malformed("bad alg")
        kid = r.text("kid")
        purpose = r.text("purpose")
        if purpose not in PURPOSES:
            raise malformed("bad key purpose")
        pk = r.raw("public_key")
        if qs._kind(pk) != "bytes":
            raise malformed("expected bytes")
        out.append({"kid": kid, "alg": alg, "purpose": purpose, "public_key": bytes(pk),
                    "not_before": r.uint("not_before"), "not_after": r.uint("not_after")})
    return out, m.uint("version"), m.uint("issued_at")


def check_uuid(m, key):
    v = m.text(key)
    ok = len(v) == 36 and all(
        (c == "-") if i in (8, 13, 18, 23) else (c in "0123456789abcdef")
        for i, c in enumerate(v))
    if not ok:
        raise malformed("bad uuid")
    return v


def check_dkid(m):
    v = m.text("device_key_id")
    ok = (len(v.encode()) == 46 and v.startswith("dk_") and all(
        c.isascii() and (c.isalnum() or c in "-_") for c in v[3:]))
    if not ok:
        raise malformed("bad device_key_id")
    return v


def one_of(value, allowed, reason):
    if value not in allowed:
        raise malformed(reason)
    return value


# Bundle file rules

REFUSED_SUFFIXES = (".bin", ".pt", ".pth", ".pkl", ".pickle", ".ckpt", ".joblib", ".npy", ".npz",
                    ".py", ".pyc", ".so", ".dll", ".dylib", ".exe", ".sh", ".bat", ".ps1", ".js")
_SAFE_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/")


def ascii_lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def is_safe_relative_path(path):
    if not 1 <= len(path.encode()) <= 255:
        return False
    if path[0] in "/\\" or ":" in path or "\\" in path:
        return False
    for comp in path.split("/"):
        if not comp or comp.endswith("."):
            return False
        stem = comp.split(".", 1)[0].upper() if all(c.isascii() for c in comp) else ""
        if stem in ("CON", "PRN", "AUX", "NUL"):
            return False
        if len(stem) == 4 and stem[:3] in ("COM", "LPT") and stem[3] in "0123456789":
            return False
    return all(c in _SAFE_CHARS for c in path)


def check_file_set(files):
    if len(files) > 1024:
        raise malformed("too many bundle files")
    total = 0
    for f in files:
        total += f["size"]
        if total >= 2**64 or total > 2**36:
            raise malformed("bundle too large")
    seen = set()
    for f in files:
        p = ascii_lower(f["path"])
        if p in seen:
            raise malformed("duplicate bundle file path")
        seen.add(p)
    for p in seen:
        for i, c in enumerate(p):
            if c == "/" and p[:i] in seen:
                raise malformed("bundle file path is also a directory")


def bundle_file_allowed(fmt, path):
    if fmt == "ct2" and path.rsplit("/", 1)[-1] == "model.bin":
        return True
    return not ascii_lower(path).endswith(REFUSED_SUFFIXES)


def check_bundle_file_content(fmt, path, content):
    if not bundle_file_allowed(fmt, path):
        raise malformed("forbidden bundle file type")
    if fmt == "ct2" and path.rsplit("/", 1)[-1] == "model.bin":
        if (len(content) < 4 or content[0] == 0x80 or content[:4] == b"PK\x03\x04"
                or not 1 <= int.from_bytes(content[:4], "little") <= 16):
            raise malformed("model.bin is not a CTranslate2 binary")


def read_manifest(claims):
    required = ("type", "model_id", "version", "source", "license", "format", "runtime",
                "quantization", "files", "min_vram_mb", "min_ram_mb", "tolerance_class", "tiers",
                "input_format", "issued_at", "approvals")
    m = qs.MapReader(claims, required, ("approval_mode",))
    m.expect_type(TAG_MANIFEST)
    source = m.raw("source")
    if qs._kind(source) != "map":
        raise malformed("expected map")
    src = qs.MapReader(source, ("repo", "commit"))
    files_v = m.array("files")
    if not files_v:
        raise malformed("files must be non-empty")
    files = []
    for fv in files_v:
        f = qs.MapReader(fv, ("path", "sha256", "size"))
        path = f.text("path")
        if not is_safe_relative_path(path):
            raise malformed("unsafe bundle file path")
        sha = f.bytes_n("sha256", 32)
        files.append({"path": path, "sha256": sha, "size": f.uint("size")})
    check_file_set(files)
    fmt = one_of(m.text("format"), MODEL_FORMATS, "model format not allowed")
    for f in files:
        if not bundle_file_allowed(fmt, f["path"]):
            raise malformed("forbidden bundle file type")
    tiers = [qs.as_text(t) for t in m.array("tiers")]
    if not tiers:
        raise malformed("tiers must be non-empty")
    approvals = [qs.as_text(a) for a in m.array("approvals")]
    mode = m.opt_text("approval_mode")
    check_approvals(approvals, mode)
    out = {"model_id": m.text("model_id"), "version": m.text("version"),
           "repo": src.text("repo"), "commit": src.text("commit"), "license": m.text("license"),
           "runtime": m.text("runtime"), "quantization": m.text("quantization"),
           "min_vram_mb": m.uint("min_vram_mb"), "min_ram_mb": m.uint("min_ram_mb"),
           "tolerance_class": m.text("tolerance_class"),
           "input_format": one_of(m.text("input_format"), INPUT_FORMATS,
                                  "non-canonical input_format"),
           "issued_at": m.uint("issued_at"), "format": fmt, "files": files, "tiers": tiers,
           "approvals": approvals, "approval_mode": mode}
    return out


def check_approvals(approvals, mode):
    if len(set(approvals)) != len(approvals):
        raise malformed("manifest approvals must be distinct")
    if "" in approvals:
        raise malformed("empty manifest approval")
    if mode is not None:
        if mode != "single_owner":
            raise malformed("unknown approval_mode")
        if len(approvals) != 1:
            raise malformed("single_owner manifest needs exactly 1 approval")
    elif len(approvals) < 2:
        raise malformed("manifest needs >= 2 distinct approvals")


def read_lease(claims):
    required = ("type", "job_id", "lease_id", "device_id", "device_key_id", "model_id",
                "model_hash", "input_sha256", "input_format", "input_bytes", "unit_type",
                "issued_at", "deadline")
    m = qs.MapReader(claims, required, ("language",))
    m.expect_type(TAG_LEASE)
    out = {"job_id": check_uuid(m, "job_id"), "lease_id": check_uuid(m, "lease_id"),
           "device_id": check_uuid(m, "device_id"), "device_key_id": check_dkid(m),
           "model_id": m.text("model_id"), "model_hash": m.bytes_n("model_hash", 32),
           "input_sha256": m.bytes_n("input_sha256", 32)}
    out["input_format"] = one_of(m.text("input_format"), INPUT_FORMATS,
                                 "non-canonical input_format")
    out["input_bytes"] = m.uint("input_bytes")
    out["unit_type"] = one_of(m.text("unit_type"), UNIT_TYPES, "bad unit_type")
    out["issued_at"] = m.uint("issued_at")
    out["deadline"] = m.uint("deadline")
    out["language"] = m.opt_text("language")
    return out


def read_workload(claims):
    required = ("type", "benchmark_id", "device_id", "device_key_id", "model_id", "model_hash",
                "bundle_sha256", "nonce", "min_duration_s", "issued_at", "expires_at")
    m = qs.MapReader(claims, required)
    m.expect_type(TAG_WORKLOAD)
    if m.uint("min_duration_s") < 1200:
        raise malformed("min_duration_s must be >= 1200")
    out = {"benchmark_id": check_uuid(m, "benchmark_id"), "device_id": check_uuid(m, "device_id"),
           "device_key_id": check_dkid(m), "model_id": m.text("model_id"),
           "model_hash": m.bytes_n("model_hash", 32),
           "bundle_sha256": m.bytes_n("bundle_sha256", 32), "nonce": m.bytes_n("nonce", 32),
           "issued_at": m.uint("issued_at"), "expires_at": m.uint("expires_at"),
           "min_duration_s": m.uint("min_duration_s")}
    return out


READERS = {TAG_KEYSET: read_keyset, TAG_MANIFEST: read_manifest, TAG_LEASE: read_lease,
           TAG_WORKLOAD: read_workload}


def outcome(fn, *args):
    """The display text of a call's error, or "ok"."""
    try:
        fn(*args)
        return "ok"
    except QuorError as e:
        return str(e)


# ---------------------------------------------------------------------------
# Case tables: each kind of valid and broken object


class Case:
    def __init__(self, name, data, expect, expect_reader=None, t=FIXED_NOW, min_version=0,
                 keyset=None):
        self.name = name
        self.data = data
        self.expect = expect
        self.expect_reader = expect if expect_reader is None else expect_reader
        self.t = t
        self.min_version = min_version
        self.keyset = keyset  # bytes of another key set to verify against, or None


def _mutated(claims, **changes):
    c = dict(claims)
    for k, v in changes.items():
        k = k.rstrip("_")
        if v is _DELETE:
            c.pop(k, None)
        else:
            c[k] = v
    return c


_DELETE = object()
M = "malformed: "
WRONG_TYPE = "wrong object type"
BAD_SIG = "signature invalid"
UNKNOWN_KEY = "unknown signing key"


def envelope_cases(claims, signer, ok_name="ok"):
    """Breakages of the COSE_Sign1 layer around otherwise valid claims."""
    key = KEYS.named(signer)
    good = sign(claims, key)
    parts = qs.decode_any(good).value
    protected, payload, sig = parts[0], parts[2], parts[3]
    s = int.from_bytes(sig[32:], "big")
    high_s = sig[:32] + (qs.P256_N - s).to_bytes(32, "big")
    enc = qs.encode_canonical
    kid = key.kid.encode()

    def with_protected(p):
        return qs.sign1_bytes(p, payload, key)

    tampered_payload = enc(_mutated(claims, issued_at=claims["issued_at"] + 1))
    as_built = qs.encode_as_is(dict(reversed(list(claims.items()))))
    dup = b"\xa2" + enc("type") + enc(claims["type"]) + enc("type") + enc(claims["type"])
    return [
        Case(ok_name, good, "ok"),
        Case("cose_high_s", qs.assemble_sign1(protected, payload, high_s), "ok"),
        Case("cose_r_zero", qs.assemble_sign1(protected, payload, bytes(32) + sig[32:]), BAD_SIG, "ok"),
        Case("cose_s_equals_n", qs.assemble_sign1(
            protected, payload, sig[:32] + qs.P256_N.to_bytes(32, "big")), BAD_SIG, "ok"),
        Case("cose_tampered_payload", qs.assemble_sign1(protected, tampered_payload, sig),
             BAD_SIG, "ok"),
        Case("cose_tampered_signature",
             qs.assemble_sign1(protected, payload, sig[:10] + bytes([sig[10] ^ 0x40]) + sig[11:]),
             BAD_SIG, "ok"),
        Case("cose_untagged", enc([protected, CborMap(), payload, sig]),
             M + "not a tagged COSE_Sign1", "-"),
        Case("cose_tag17", qs.assemble_sign1(protected, payload, sig, tag=17),
             M + "not a tagged COSE_Sign1", "ok"),
        Case("cose_three_elements", enc(Tag(18, [protected, CborMap(), payload])),
             M + "bad COSE_Sign1 structure", "ok"),
        Case("cose_payload_text", enc(Tag(18, [protected, CborMap(), "x", sig])),
             M + "bad COSE_Sign1 field types", "-"),
        Case("cose_unprotected_kid", qs.assemble_sign1(protected, payload, sig,
                                                       unprotected={4: kid}),
             M + "unprotected header must be empty", "ok"),
        Case("cose_unprotected_array", qs.assemble_sign1(protected, payload, sig, unprotected=[]),
             M + "unprotected header must be empty", "ok"),
        Case("cose_signature_63", qs.assemble_sign1(protected, payload, sig[:63]),
             M + "bad signature length", "ok"),
        Case("cose_signature_65_bad_header", qs.assemble_sign1(b"\xa0", payload, sig + b"\x00"),
             M + "bad signature length", "ok"),
        Case("cose_protected_empty", with_protected(b""), M + "not CBOR", "ok"),
        Case("cose_protected_alg_only", with_protected(enc({1: -7})),
             M + "unexpected header parameters", "ok"),
        Case("cose_protected_third_param", with_protected(enc({1: -7, 4: kid, 3: 0})),
             M + "unexpected header parameters", "ok"),
        Case("cose_protected_kid_text", with_protected(enc({1: -7, 4: key.kid})),
             M + "unexpected header parameters", "ok"),
        Case("cose_protected_array", with_protected(enc([1, -7])),
             M + "protected header must be a map", "ok"),
        Case("cose_alg_eddsa", with_protected(enc({1: -8, 4: kid})), M + "unsupported alg", "ok"),
        Case("cose_kid_not_utf8", with_protected(enc({1: -7, 4: b"\xff\xfe"})),
             M + "kid not UTF-8", "ok"),
        Case("cose_protected_noncanonical", with_protected(
            b"\xa2\x04" + enc(kid) + b"\x01\x26"), M + "non-deterministic CBOR encoding", "ok"),
        Case("cose_payload_noncanonical", qs.sign1_bytes(protected, as_built, key),
             M + "non-deterministic CBOR encoding", "-"),
        Case("cose_payload_duplicate_key", qs.sign1_bytes(protected, dup, key),
             M + "duplicate map keys", "-"),
        Case("cose_payload_array", qs.sign1_bytes(protected, enc([1]), key),
             M + "claims must be a map"),
        Case("cose_trailing_byte", good + b"\x00", M + "trailing bytes after CBOR item", "-"),
        Case("cose_empty", b"", M + "not CBOR", "-"),
        Case("cose_truncated", good[:-5], M + "not CBOR", "-"),
    ]


def keyset_cases():
    base = keyset_claims()
    entries = base["keys"]
    e0 = entries[0]

    def entry_case(name, expect, **changes):
        es = [_mutated(e0, **changes)] + entries[1:]
        return Case(name, sign(_mutated(base, keys=es), "root1"), expect)

    cases = envelope_cases(base, "root1")
    cases += [
        Case("ok_root2", sign(base, "root2"), "ok"),
        Case("signed_by_working_key", sign(base, "registry"), BAD_SIG, "ok"),
        Case("wrong_type", sign(_mutated(base, type=TAG_MANIFEST), "root1"), WRONG_TYPE),
        Case("rollback_below_min", sign(_mutated(base, version=4), "root1"), "keyset rollback",
             "ok", min_version=5),
        Case("version_equal_min", sign(_mutated(base, version=5), "root1"), "ok", min_version=5),
        Case("version_above_min", sign(_mutated(base, version=6), "root1"), "ok", min_version=5),
        Case("extra_top_key", sign(_mutated(base, comment="x"), "root1"),
             M + "unknown key in closed map"),
        Case("non_text_top_key", sign(dict(base, **{}) | {1: 1}, "root1"), M + "non-text map key"),
        Case("missing_keys", sign(_mutated(base, keys=_DELETE), "root1"),
             M + "missing required key"),
        Case("keys_empty", sign(_mutated(base, keys=[]), "root1"), M + "keys must be non-empty"),
        Case("keys_not_array", sign(_mutated(base, keys={}), "root1"), M + "expected array"),
        Case("entry_not_map", sign(_mutated(base, keys=["k"]), "root1"),
             M + "claims must be a map"),
        Case("version_negative", sign(_mutated(base, version=-1), "root1"),
             M + "expected unsigned integer"),
        Case("issued_at_text", sign(_mutated(base, issued_at="now"), "root1"),
             M + "expected unsigned integer"),
        entry_case("entry_extra_key", M + "unknown key in closed map", comment="x"),
        entry_case("entry_missing_not_after", M + "missing required key", not_after=_DELETE),
        entry_case("entry_alg_minus35", M + "bad alg", alg=-35),
        entry_case("entry_alg_text", M + "expected integer", alg="ES256"),
        entry_case("entry_alg_huge", M + "integer out of range", alg=-2**64),
        entry_case("entry_purpose_capital", M + "bad key purpose", purpose="Dispatch"),
        entry_case("entry_kid_int", M + "expected text", kid=7),
        entry_case("entry_public_key_text", M + "expected bytes", public_key="pk"),
        entry_case("entry_not_before_negative", M + "expected unsigned integer", not_before=-1),
        entry_case("entry_public_key_garbage", "ok", public_key=b"\x01\x02"),
        entry_case("entry_alg_eddsa", "ok", alg=-8),
    ]
    return cases


def _object_cases(tag, base, signer, extra):
    cases = envelope_cases(base, signer)
    other = "registry" if signer != "registry" else "dispatch"
    cases += [
        Case("signed_by_other_purpose", sign(base, other, kid=working_kid(other)), UNKNOWN_KEY,
             "ok"),
        Case("kid_unknown", sign(base, signer, kid="test-nobody-1"), UNKNOWN_KEY, "ok"),
        Case("kid_right_wrong_key", sign(base, other, kid=working_kid(signer)), BAD_SIG, "ok"),
        Case("key_not_yet_valid", sign(base, signer), "expired or not yet valid", "ok",
             t=KEY_NOT_BEFORE - 1),
        Case("key_valid_first_ms", sign(base, signer), "ok", t=KEY_NOT_BEFORE),
        Case("key_valid_last_ms", sign(base, signer), "ok", t=KEY_NOT_AFTER),
        Case("key_expired", sign(base, signer), "expired or not yet valid", "ok",
             t=KEY_NOT_AFTER + 1),
        Case("extra_key", sign(_mutated(base, expires_at=1) if tag == TAG_MANIFEST
                               else _mutated(base, comment="x"), signer),
             M + "unknown key in closed map"),
        Case("missing_type", sign(_mutated(base, type=_DELETE), signer), WRONG_TYPE,
             M + "missing required key"),
        Case("type_integer", sign(_mutated(base, type=1), signer), WRONG_TYPE, M + "expected text"),
        Case("type_other_kind", sign(_mutated(base, type=TAG_KEYSET), signer), WRONG_TYPE),
        Case("type_trailing_space", sign(_mutated(base, type=tag + " "), signer), WRONG_TYPE),
        Case("non_text_key", sign(dict(base) | {1: 1}, signer), M + "non-text map key"),
    ]
    # A key set whose entry for the signer's kid is first EdDSA, then ES256.
    ks_claims = keyset_claims(entries=[
        keyset_entry(working_kid(signer), signer, KEYS.working(signer), alg=-8)]
        + standard_entries())
    cases.append(Case("first_entry_eddsa", sign(base, signer), UNKNOWN_KEY, "ok",
                      keyset=sign(ks_claims, "root1")))
    ks_claims = keyset_claims(entries=[
        keyset_entry(working_kid(signer), signer, b"\x30\x00")] + standard_entries()[1:])
    cases.append(Case("entry_public_key_garbage", sign(base, signer),
                      M + "not a P-256 SPKI key", "ok", keyset=sign(ks_claims, "root1")))
    for name, expect, changes in extra:
        claims = changes(base) if callable(changes) else _mutated(base, **changes)
        cases.append(Case(name, sign(claims, signer), expect))
    return cases


def _files(n, size=1, names=None):
    return [manifest_file(names[i] if names else "f%04d.json" % i, size=size) for i in range(n)]


def manifest_cases():
    base = manifest_claims()
    f0 = base["files"][0]

    def file0(**changes):
        return {"files": [_mutated(f0, **changes)] + base["files"][1:]}

    extra = [
        ("ok_single_owner", "ok", dict(approvals=["alice"], approval_mode="single_owner")),
        ("ok_onnx", "ok", dict(format="onnx", runtime="onnxruntime",
                               files=_files(1, names=["model.onnx"]))),
        ("ok_ct2_model_bin", "ok", dict(format="ct2", files=_files(2, names=["model.bin",
                                                                              "sub/model.bin"]))),
        ("ok_1024_files", "ok", dict(files=_files(1024))),
        ("ok_total_64_gib", "ok", dict(files=[manifest_file("a.json", size=2**35),
                                              manifest_file("b.json", size=2**35)])),
        ("ok_safe_paths", "ok", dict(files=_files(4, names=[
            ".gitattributes", "com10.json", "auxiliary.txt", "tokenizer/vocab.txt"]))),
        ("ok_deadline_rules_absent", "ok", dict(issued_at=0)),
        ("source_text", M + "expected map", dict(source="repo")),
        ("source_extra_key", M + "unknown key in closed map",
         dict(source={"repo": "r", "commit": "c", "branch": "b"})),
        ("source_missing_commit", M + "missing required key", dict(source={"repo": "r"})),
        ("source_empty", M + "missing required key", dict(source={})),
        ("source_non_text_key", M + "non-text map key", dict(source={"repo": "r", 1: "c"})),
        ("source_repo_int", M + "expected text", dict(source={"repo": 1, "commit": "c"})),
        ("files_empty", M + "files must be non-empty", dict(files=[])),
        ("files_not_array", M + "expected array", dict(files="model.safetensors")),
        ("file_text", M + "claims must be a map", dict(files=["model.safetensors"])),
        ("file_empty_map", M + "missing required key", dict(files=[{}])),
        ("file_extra_key", M + "unknown key in closed map", file0(mode=420)),
        ("file_sha256_31", M + "wrong byte string length", file0(sha256=bytes(31))),
        ("file_sha256_text", M + "expected bytes", file0(sha256="00")),
        ("file_size_negative", M + "expected unsigned integer", file0(size=-1)),
        ("file_path_int", M + "expected text", file0(path=5)),
        ("file_path_dotdot", M + "unsafe bundle file path", file0(path="a/../model.safetensors")),
        ("file_path_absolute", M + "unsafe bundle file path", file0(path="/model.safetensors")),
        ("file_path_backslash", M + "unsafe bundle file path", file0(path="a\\b.json")),
        ("file_path_reserved", M + "unsafe bundle file path", file0(path="con.json")),
        ("file_path_trailing_dot", M + "unsafe bundle file path", file0(path="readme.")),
        ("file_path_space", M + "unsafe bundle file path", file0(path="my model.json")),
        ("file_path_256", M + "unsafe bundle file path", file0(path="a" * 251 + ".json")),
        ("too_many_files", M + "too many bundle files", dict(files=_files(1025))),
        ("bundle_too_large", M + "bundle too large",
         dict(files=[manifest_file("a.json", size=2**35), manifest_file("b.json", size=2**35 + 1)])),
        ("bundle_size_overflow", M + "bundle too large",
         dict(files=[manifest_file("a.json", size=2**64 - 1), manifest_file("b.json", size=2)])),
        ("duplicate_path_case", M + "duplicate bundle file path",
         dict(files=_files(2, names=["Model.onnx", "model.onnx"]), format="onnx")),
        ("path_is_directory", M + "bundle file path is also a directory",
         dict(files=_files(2, names=["A", "a/b.json"]))),
        ("format_capitals", M + "model format not allowed", dict(format="GGUF")),
        ("format_int", M + "expected text", dict(format=3)),
        ("onnx_model_bin", M + "forbidden bundle file type",
         dict(format="onnx", files=_files(1, names=["model.bin"]))),
        ("ct2_capital_model_bin", M + "forbidden bundle file type",
         dict(format="ct2", files=_files(1, names=["Model.bin"]))),
        ("weights_upper_bin", M + "forbidden bundle file type",
         dict(files=_files(1, names=["weights.BIN"]))),
        ("script_file", M + "forbidden bundle file type", dict(files=_files(1, names=["run.sh"]))),
        ("tiers_empty", M + "tiers must be non-empty", dict(tiers=[])),
        ("tiers_int_element", M + "expected text", dict(tiers=[1])),
        ("approvals_equal", M + "manifest approvals must be distinct", dict(approvals=["a", "a"])),
        ("approvals_empty_text", M + "empty manifest approval", dict(approvals=["a", ""])),
        ("approvals_single_no_mode", M + "manifest needs >= 2 distinct approvals",
         dict(approvals=["alice"])),
        ("single_owner_two", M + "single_owner manifest needs exactly 1 approval",
         dict(approvals=["a", "b"], approval_mode="single_owner")),
        ("single_owner_none", M + "single_owner manifest needs exactly 1 approval",
         dict(approvals=[], approval_mode="single_owner")),
        ("approval_mode_unknown", M + "unknown approval_mode",
         dict(approvals=["a", "b"], approval_mode="quorum")),
        ("approval_mode_null", M + "expected text", dict(approval_mode=None)),
        ("input_format_spaced", M + "non-canonical input_format",
         dict(input_format="audio/flac; rate=16000; channels=1")),
        ("min_ram_negative", M + "expected unsigned integer", dict(min_ram_mb=-1)),
        ("missing_model_id", M + "missing required key", dict(model_id=_DELETE)),
        ("model_id_bytes", M + "expected text", dict(model_id=b"m")),
        ("issued_at_float", M + "expected unsigned integer", dict(issued_at=1.5)),
    ]
    return _object_cases(TAG_MANIFEST, base, "registry", extra)


def lease_cases():
    base = lease_claims()
    extra = [
        ("ok_language", "ok", dict(language="en")),
        ("ok_flac_audio_sec", "ok", dict(input_format=INPUT_FLAC, unit_type="audio_sec")),
        ("ok_deadline_before_issue", "ok", dict(deadline=FIXED_NOW - 1)),
        ("job_id_upper_hex", M + "bad uuid", dict(job_id=DEFAULT_JOB_ID.upper())),
        ("job_id_int", M + "expected text", dict(job_id=1)),
        ("lease_id_braced", M + "bad uuid", dict(lease_id="{" + DEFAULT_LEASE_ID[1:-1] + "}")),
        ("device_id_no_hyphens", M + "bad uuid",
         dict(device_id=DEFAULT_DEVICE_ID.replace("-", "") + "0000")),
        ("device_key_id_45", M + "bad device_key_id",
         dict(device_key_id=default_device_key_id()[:45])),
        ("device_key_id_prefix", M + "bad device_key_id",
         dict(device_key_id="DK_" + default_device_key_id()[3:])),
        ("device_key_id_plus", M + "bad device_key_id",
         dict(device_key_id=default_device_key_id()[:45] + "+")),
        ("model_hash_31", M + "wrong byte string length", dict(model_hash=bytes(31))),
        ("input_sha256_text", M + "expected bytes", dict(input_sha256="00")),
        ("input_format_spaced", M + "non-canonical input_format",
         dict(input_format="audio/flac; rate=16000; channels=1")),
        ("unit_type_plural", M + "bad unit_type", dict(unit_type="tokens")),
        ("input_bytes_negative", M + "expected unsigned integer", dict(input_bytes=-1)),
        ("deadline_missing", M + "missing required key", dict(deadline=_DELETE)),
        ("language_int", M + "expected text", dict(language=7)),
        ("language_null", M + "expected text", dict(language=None)),
        ("order_uuid_before_dkid", M + "bad uuid",
         dict(job_id="x", device_key_id="bad")),
    ]
    return _object_cases(TAG_LEASE, base, "dispatch", extra)


def workload_cases():
    base = workload_claims()
    extra = [
        ("ok_min_duration_1200", "ok", dict(min_duration_s=1200)),
        ("min_duration_1199", M + "min_duration_s must be >= 1200", dict(min_duration_s=1199)),
        ("min_duration_text", M + "expected unsigned integer", dict(min_duration_s="1200")),
        ("order_min_duration_first", M + "min_duration_s must be >= 1200",
         dict(min_duration_s=5, benchmark_id="bad")),
        ("benchmark_id_upper", M + "bad uuid", dict(benchmark_id=DEFAULT_BENCHMARK_ID.upper())),
        ("device_key_id_short", M + "bad device_key_id", dict(device_key_id="dk_x")),
        ("nonce_16", M + "wrong byte string length", dict(nonce=bytes(16))),
        ("bundle_sha256_missing", M + "missing required key", dict(bundle_sha256=_DELETE)),
        ("issued_at_negative", M + "expected unsigned integer", dict(issued_at=-5)),
        ("expires_before_issue", "ok", dict(expires_at=0)),
    ]
    return _object_cases(TAG_WORKLOAD, base, "benchmark", extra)


CASE_TABLES = {"keyset": (TAG_KEYSET, keyset_cases), "manifest": (TAG_MANIFEST, manifest_cases),
               "lease": (TAG_LEASE, lease_cases), "workload": (TAG_WORKLOAD, workload_cases)}


def evaluate(kind, case, standard_keyset):
    """Run the independent verifier on a case; returns (full, reader) outcomes."""
    tag, _ = CASE_TABLES[kind]
    if kind == "keyset":
        full = outcome(verify_keyset, case.data, test_roots(), case.min_version)
    else:
        ks = verify_keyset(case.keyset or standard_keyset, test_roots(), 0)
        fn = {"manifest": ks.verify_manifest, "lease": ks.verify_lease_envelope,
              "workload": ks.verify_benchmark_workload}[kind]
        full = outcome(fn, case.data, case.t)
    try:
        payload = qs.decode_any(case.data).value[2]
        claims = qs.decode_deterministic(payload)
        reader = outcome(READERS[tag], claims)
    except (QuorError, AttributeError, IndexError, TypeError, KeyError):
        reader = "-"
    return full, reader


def write_cases(kind, directory):
    os.makedirs(directory, exist_ok=True)
    standard = mint_keyset()
    with open(os.path.join(directory, "keyset.cose"), "wb") as f:
        f.write(standard)
    lines = []
    for case in CASE_TABLES[kind][1]():
        fname = "%s.%s.cose" % (kind, case.name)
        with open(os.path.join(directory, fname), "wb") as f:
            f.write(case.data)
        ks_name = "keyset.cose"
        if case.keyset is not None:
            ks_name = "%s.%s.keyset.cose" % (kind, case.name)
            with open(os.path.join(directory, ks_name), "wb") as f:
                f.write(case.keyset)
        lines.append("\t".join([case.name, fname, ks_name, str(case.t), str(case.min_version),
                                case.expect, case.expect_reader]))
    return lines


# ---------------------------------------------------------------------------
# Command line


def parse_value(text):
    """JSON with {"$hex": "..."} for byte strings."""
    def fix(v):
        if isinstance(v, dict):
            if set(v) == {"$hex"}:
                return bytes.fromhex(v["$hex"])
            return {k: fix(x) for k, x in v.items()}
        if isinstance(v, list):
            return [fix(x) for x in v]
        return v
    return fix(json.loads(text))


def to_jsonable(v):
    k = qs._kind(v)
    if k == "bytes":
        return {"$hex": bytes(v).hex()}
    if k == "array":
        return [to_jsonable(x) for x in v]
    if k == "map":
        return {(key if isinstance(key, str) else json.dumps(to_jsonable(key))): to_jsonable(x)
                for key, x in qs._pairs(v)}
    if k == "tag":
        return {"$tag": v.number, "value": to_jsonable(v.value)}
    if k == "simple":
        return {"$simple": v.number}
    return v


def apply_edits(claims, args):
    for item in args.set or []:
        key, _, val = item.partition("=")
        claims[key] = parse_value(val)
    for key in args.delete or []:
        claims.pop(key, None)
    return claims


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def emit(data, args):
    if args.format_out == "hex":
        data = (data.hex() + "\n").encode()
    elif args.format_out == "b64":
        data = (base64.b64encode(data).decode() + "\n").encode()
    if args.out in (None, "-"):
        sys.stdout.buffer.write(data)
    else:
        with open(args.out, "wb") as f:
            f.write(data)


def device_key_id_arg(args):
    if getattr(args, "device_key", None):
        return qs.SigningKey.load(args.device_key).device_key_id
    return getattr(args, "device_key_id", None)


def model_hash_arg(args):
    if getattr(args, "manifest", None):
        return model_hash(read_file(args.manifest))
    if getattr(args, "model_hash", None):
        return bytes.fromhex(args.model_hash)
    return None


def build_from_args(args):
    now = args.now
    if args.cmd == "keyset":
        entries = None
        if args.entry:
            entries = []
            for spec in args.entry:
                parts = spec.split(":")
                kid, purpose, keyname = parts[:3]
                nb = int(parts[3]) if len(parts) > 3 else KEY_NOT_BEFORE
                na = int(parts[4]) if len(parts) > 4 else KEY_NOT_AFTER
                alg = int(parts[5]) if len(parts) > 5 else -7
                entries.append(keyset_entry(kid, purpose, KEYS.named(keyname), alg, nb, na))
        elif args.not_before is not None or args.not_after is not None:
            entries = standard_entries(
                KEY_NOT_BEFORE if args.not_before is None else args.not_before,
                KEY_NOT_AFTER if args.not_after is None else args.not_after)
        return keyset_claims(version=args.version, issued_at=now, entries=entries)
    if args.cmd == "manifest":
        files = None
        if args.file or args.file_entry:
            files = []
            for spec in args.file or []:
                path, _, name = spec.partition("=")
                files.append(manifest_file(name or os.path.basename(path), read_file(path)))
            for spec in args.file_entry or []:
                name, size, sha = spec.rsplit(":", 2)
                files.append(manifest_file(name, size=int(size), sha256=bytes.fromhex(sha)))
        approvals = args.approvals.split(",") if args.approvals is not None else ("alice", "bob")
        if args.approvals == "":
            approvals = []
        return manifest_claims(model_id=args.model_id, files=files, fmt=args.model_format,
                               runtime=args.runtime, input_format=args.input_format,
                               approvals=approvals, approval_mode=args.approval_mode,
                               issued_at=now, version=args.model_version)
    if args.cmd == "lease":
        inp = read_file(args.input) if args.input else None
        return lease_claims(
            job_id=args.job_id, lease_id=args.lease_id, device_id=args.device_id,
            device_key_id=device_key_id_arg(args), model_id=args.model_id,
            model_hash=model_hash_arg(args),
            input_sha256=qs.sha256(inp) if inp is not None else None,
            input_format=args.input_format, input_bytes=len(inp) if inp is not None else 0,
            unit_type=args.unit_type, issued_at=now, deadline=args.deadline,
            language=args.language)
    if args.cmd == "workload":
        return workload_claims(
            benchmark_id=args.benchmark_id, device_id=args.device_id,
            device_key_id=device_key_id_arg(args), model_id=args.model_id,
            model_hash=model_hash_arg(args),
            bundle_sha256=bytes.fromhex(args.bundle_sha256) if args.bundle_sha256 else None,
            nonce=bytes.fromhex(args.nonce) if args.nonce else None,
            min_duration_s=args.min_duration, issued_at=now, expires_at=args.expires_at)
    raise AssertionError(args.cmd)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="mint.py", description="Test-operator fixture minter",
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__)
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p, default_signer):
        p.add_argument("-o", "--out", help="output file (default: standard output)")
        p.add_argument("--format-out", choices=("raw", "hex", "b64"), default="raw")
        p.add_argument("--signer", default=default_signer,
                       help="root1, root2, a purpose (its working key) or a PEM file")
        p.add_argument("--kid", help="key id for the protected header (default: the signer's)")
        p.add_argument("--now", type=int, default=FIXED_NOW, help="time of issue, ms")
        p.add_argument("--set", action="append", metavar="KEY=JSON")
        p.add_argument("--del", dest="delete", action="append", metavar="KEY")
        p.add_argument("--claims-out", help="also write the claims as JSON here")

    p = sub.add_parser("keyset", help="a key set signed by a root")
    common(p, "root1")
    p.add_argument("--version", type=int, default=1)
    p.add_argument("--entry", action="append",
                   metavar="KID:PURPOSE:KEY[:NOT_BEFORE:NOT_AFTER[:ALG]]",
                   help="replace the standard entries (KEY: root1, root2, a purpose or a PEM)")
    p.add_argument("--not-before", type=int)
    p.add_argument("--not-after", type=int)

    p = sub.add_parser("manifest", help="a model manifest signed by the registry key")
    common(p, "registry")
    p.add_argument("--model-id", default="test-embed-mini")
    p.add_argument("--model-version", default="1")
    p.add_argument("--model-format", default="safetensors")
    p.add_argument("--runtime", default=TENSOR_RUNTIME)
    p.add_argument("--input-format", default=INPUT_EMBED)
    p.add_argument("--file", action="append", metavar="PATH[=NAME]",
                   help="a real file of the bundle (size and SHA-256 computed)")
    p.add_argument("--file-entry", action="append", metavar="NAME:SIZE:SHA256HEX")
    p.add_argument("--approvals", help="comma-separated approvals (default alice,bob)")
    p.add_argument("--approval-mode")

    for name, signer in (("lease", "dispatch"), ("workload", "benchmark")):
        p = sub.add_parser(name, help="a %s signed by the %s key" % (name, signer))
        common(p, signer)
        p.add_argument("--device-id", default=DEFAULT_DEVICE_ID)
        p.add_argument("--device-key", help="PEM of the device key (its key id is used)")
        p.add_argument("--device-key-id")
        p.add_argument("--model-id", default="test-embed-mini")
        p.add_argument("--model-hash", help="hex")
        p.add_argument("--manifest", help="a signed manifest whose model hash is used")
        if name == "lease":
            p.add_argument("--job-id", default=DEFAULT_JOB_ID)
            p.add_argument("--lease-id", default=DEFAULT_LEASE_ID)
            p.add_argument("--input", help="the job input (its size and SHA-256 are used)")
            p.add_argument("--input-format", default=INPUT_EMBED)
            p.add_argument("--unit-type", default="token")
            p.add_argument("--deadline", type=int)
            p.add_argument("--language")
        else:
            p.add_argument("--benchmark-id", default=DEFAULT_BENCHMARK_ID)
            p.add_argument("--bundle-sha256")
            p.add_argument("--nonce")
            p.add_argument("--min-duration", type=int, default=1200)
            p.add_argument("--expires-at", type=int)

    p = sub.add_parser("cases", help="every valid and broken case of a kind, with cases.tsv")
    p.add_argument("kind", choices=sorted(CASE_TABLES) + ["all"])
    p.add_argument("-d", "--dir", required=True)

    p = sub.add_parser("sign", help="sign any claims (JSON) with any key")
    p.add_argument("--claims", required=True, help="JSON text, or @FILE")
    p.add_argument("--key", required=True, help="root1, root2, a purpose or a PEM file")
    p.add_argument("--kid")
    p.add_argument("-o", "--out")
    p.add_argument("--format-out", choices=("raw", "hex", "b64"), default="raw")

    p = sub.add_parser("verify", help="verify an object; prints ok or the error text")
    p.add_argument("file")
    p.add_argument("--type", required=True)
    p.add_argument("--key", help="verify with this key (name or PEM)")
    p.add_argument("--spki-b64", help="verify with this public key")
    p.add_argument("--keyset", help="verify with the working key of this key set")
    p.add_argument("--purpose")
    p.add_argument("--t", type=int, default=FIXED_NOW)

    p = sub.add_parser("show", help="print an object's header and claims as JSON")
    p.add_argument("file")
    p = sub.add_parser("hash", help="print the model hash of a signed manifest (hex)")
    p.add_argument("file")
    sub.add_parser("roots", help="print the two test roots (Base64 SPKI, one a line)")
    p = sub.add_parser("key", help="write a new P-256 key (PKCS#8 PEM); prints its key id")
    p.add_argument("-o", "--out", required=True)

    args = ap.parse_args(argv)

    if args.cmd in ("keyset", "manifest", "lease", "workload"):
        claims = apply_edits(build_from_args(args), args)
        if args.claims_out:
            with open(args.claims_out, "w") as f:
                json.dump(to_jsonable(claims), f, indent=1)
        emit(sign(claims, args.signer, kid=args.kid), args)
        return 0
    if args.cmd == "cases":
        kinds = sorted(CASE_TABLES) if args.kind == "all" else [args.kind]
        lines = []
        for kind in kinds:
            lines += write_cases(kind, args.dir)
        with open(os.path.join(args.dir, "cases.tsv"), "w") as f:
            f.write("# name\tfile\tkeyset\tt_ms\tmin_version\texpect\texpect_reader\n")
            f.write("".join(line + "\n" for line in lines))
        return 0
    if args.cmd == "sign":
        text = read_file(args.claims[1:]).decode() if args.claims.startswith("@") else args.claims
        emit(sign(parse_value(text), args.key, kid=args.kid), args)
        return 0
    if args.cmd == "verify":
        data = read_file(args.file)
        try:
            if args.keyset:
                ks = verify_keyset(read_file(args.keyset), test_roots(), 0)
                ks.verify_obj(data, args.type, args.purpose, args.t)
            else:
                s = qs.parse_sign1(data, args.type)
                if args.spki_b64:
                    pub = qs.parse_spki(qs.b64_decode(args.spki_b64))
                else:
                    pub = KEYS.named(args.key).public
                s.verify(pub)
            print("ok")
            return 0
        except QuorError as e:
            print(e)
            return 1
    if args.cmd == "show":
        v = qs.decode_any(read_file(args.file))
        parts = v.value if isinstance(v, Tag) else v
        out = {"protected": to_jsonable(qs.decode_any(parts[0])),
               "claims": to_jsonable(qs.decode_any(parts[2])), "signature": parts[3].hex()}
        print(json.dumps(out, indent=1))
        return 0
    if args.cmd == "hash":
        print(model_hash(read_file(args.file)).hex())
        return 0
    if args.cmd == "roots":
        print("\n".join(KEYS.roots_b64()))
        return 0
    if args.cmd == "key":
        key = qs.SigningKey.generate()
        with open(args.out, "wb") as f:
            f.write(key.to_pem())
        print(key.device_key_id)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
