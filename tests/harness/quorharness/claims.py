"""Verification of everything the device signs, exactly as the operator
expects it: the COSE_Sign1 profile, the signer's key, and each claims kind's
closed key set with every value's type and size."""

import base64
import re

from . import keys  # noqa: F401
import quor_sign as qs
from quor_sign import QuorError

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
DKID_RE = re.compile(r"^dk_[A-Za-z0-9_-]{43}$")
B64URL_RE = re.compile(r"^[A-Za-z0-9_-]*$")


class ClaimsError(Exception):
    pass


# Value types: "text", "uint", "bool", ("bytes", n), "uuid", "dkid",
# ("array", type), ("map", schema). A schema maps each key to (type, required).

HELLO = {"type": ("text", True), "device_id": ("uuid", True), "device_key_id": ("dkid", True),
         "nonce": (("bytes", 32), True), "tls_exporter": (("bytes", 32), True),
         "ts": ("uint", True)}
LEASE_PROOF = {"type": ("text", True), "lease_id": ("text", True), "method": ("text", True),
               "path": ("text", True), "body_sha256": (("bytes", 32), False),
               "ts": ("uint", True), "nonce": (("bytes", 16), True)}
ENROLL = {"type": ("text", True), "challenge_id": ("uuid", True), "nonce": (("bytes", 32), True)}
HW_CLAIMS = {"os": ("text", True), "arch": ("text", True), "cpu": ("text", True),
             "ram_mb": ("uint", True), "gpu": ("text", False), "vram_mb": ("uint", False),
             "driver": ("text", False), "backend": ("text", False)}
SEGMENT = {"seq": ("uint", True), "t_start": ("uint", True), "t_end": ("uint", True),
           "output_sha256": (("bytes", 32), True), "units_device": ("uint", False)}
BENCHMARK_RESULT = {"type": ("text", True), "benchmark_id": ("text", True),
                    "device_key_id": ("dkid", True), "nonce": (("bytes", 32), True),
                    "workload_sha256": (("bytes", 32), True), "t_start": ("uint", True),
                    "t_end": ("uint", True), "segments": (("array", ("map", SEGMENT)), True),
                    "hw_claims": (("map", HW_CLAIMS), True)}
NIC = {"mac": (("bytes", 6), True), "kind": ("text", True), "permanent": ("bool", True),
       "mac_display": ("text", True)}
HW_IDS = {"type": ("text", True), "device_id": ("text", True), "ts": ("uint", True),
          "ek_pub_sha256": (("bytes", 32), False), "gpu_uuid": (("array", "text"), True),
          "smbios_uuid": ("text", False), "board_serial": ("text", False),
          "disk_serial": ("text", False), "os_install_id": ("text", False),
          "nics": (("array", ("map", NIC)), True), "vm_indicators": (("array", "text"), True)}
RESULT = {"type": ("text", True), "job_id": ("text", True), "lease_id": ("text", True),
          "model_hash": (("bytes", 32), True), "input_sha256": (("bytes", 32), True),
          "output_sha256": (("bytes", 32), True), "t_start": ("uint", True),
          "t_end": ("uint", True), "units_device": ("uint", False)}
DEVICE_CONTROL = {"type": ("text", True), "device_id": ("uuid", True), "action": ("text", True),
                  "ts": ("uint", True), "nonce": (("bytes", 16), True)}
RECOVERY = {"type": ("text", True), "case_id": ("uuid", True), "account_id": ("uuid", True),
            "challenge": (("bytes", 32), True), "ts": ("uint", True)}
KEY_ROTATION = {"type": ("text", True), "device_id": ("text", True),
                "old_device_key_id": ("dkid", True), "new_device_key_id": ("dkid", True)}

KINDS = {
    "quor/hello/v1": HELLO, "quor/lease-proof/v1": LEASE_PROOF, "quor/enroll/v1": ENROLL,
    "quor/benchmark-result/v1": BENCHMARK_RESULT, "quor/hw-ids/v1": HW_IDS,
    "quor/result/v1": RESULT, "quor/device-control/v1": DEVICE_CONTROL,
    "quor/recovery/v1": RECOVERY, "quor/key-rotation/v1": KEY_ROTATION,
}


def check_value(path, v, t):
    k = qs._kind(v)
    if t == "text" and k != "text":
        raise ClaimsError("%s: expected text" % path)
    if t == "uint" and (k != "int" or v < 0 or v >= 2**64):
        raise ClaimsError("%s: expected unsigned integer" % path)
    if t == "bool" and k != "bool":
        raise ClaimsError("%s: expected boolean" % path)
    if t == "uuid" and (k != "text" or not UUID_RE.match(v)):
        raise ClaimsError("%s: expected a lowercase UUID" % path)
    if t == "dkid" and (k != "text" or not DKID_RE.match(v)):
        raise ClaimsError("%s: expected a device key id" % path)
    if isinstance(t, tuple):
        if t[0] == "bytes" and (k != "bytes" or len(v) != t[1]):
            raise ClaimsError("%s: expected %d bytes" % (path, t[1]))
        if t[0] == "array":
            if k != "array":
                raise ClaimsError("%s: expected array" % path)
            for i, e in enumerate(v):
                check_value("%s[%d]" % (path, i), e, t[1])
        if t[0] == "map":
            check_map(path, v, t[1])


def check_map(path, v, schema):
    if qs._kind(v) != "map":
        raise ClaimsError("%s: expected map" % path)
    seen = set()
    for key, val in qs._pairs(v):
        if not isinstance(key, str):
            raise ClaimsError("%s: non-text key %r" % (path, key))
        if key not in schema:
            raise ClaimsError("%s: unexpected key %r" % (path, key))
        if key in seen:
            raise ClaimsError("%s: duplicate key %r" % (path, key))
        seen.add(key)
        if val is None:
            raise ClaimsError("%s.%s: null value" % (path, key))
        check_value("%s.%s" % (path, key), val, schema[key][0])
    for key, (_, required) in schema.items():
        if required and key not in seen:
            raise ClaimsError("%s: missing key %r" % (path, key))


def verify(data, type_tag, public, expect_kid=True):
    """Parse, check the profile and the signer, verify the signature and the
    claims' shape; returns the claims as a dict. Raises ClaimsError."""
    try:
        s = qs.parse_sign1(data, type_tag)
    except QuorError as e:
        raise ClaimsError("%s: %s" % (type_tag, e))
    if not s.protected.startswith(b"\xa2\x01\x26\x04"):
        raise ClaimsError("%s: unexpected protected header" % type_tag)
    if expect_kid and s.kid != qs.device_key_id(public):
        raise ClaimsError("%s: kid %r is not the device key id %r"
                          % (type_tag, s.kid, qs.device_key_id(public)))
    try:
        s.verify(public)
    except QuorError as e:
        raise ClaimsError("%s: %s" % (type_tag, e))
    check_map(type_tag, s.claims, KINDS[type_tag])
    claims = s.claims.to_dict()
    if type_tag == "quor/device-control/v1" and claims["action"] not in (
            "pause", "resume", "self_revoke"):
        raise ClaimsError("device control: bad action %r" % claims["action"])
    return claims


def b64url_nopad_decode(text):
    if not B64URL_RE.match(text) or len(text) % 4 == 1:
        raise ClaimsError("not unpadded URL-safe Base64")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64_std_decode(text):
    try:
        return qs.b64_decode(text)
    except QuorError:
        raise ClaimsError("not standard Base64")


def sample_claims(key, other):
    """One well-formed claims map of every kind, signed later with `key`
    (`other` is the new key of the key rotation)."""
    uid = "0b6f1f4e-3c1a-4d7e-9b2a-5f6c7d8e9f01"
    hwc = {"os": "linux", "arch": "x86_64", "cpu": "cpu", "ram_mb": 1024}
    bodies = {
        "quor/hello/v1": {"device_id": uid, "device_key_id": key.device_key_id,
                          "nonce": bytes(32), "tls_exporter": bytes(range(32)), "ts": 1},
        "quor/lease-proof/v1": {"lease_id": uid, "method": "PUT", "path": "/out/x", "ts": 1,
                                "nonce": bytes(16), "body_sha256": bytes(32)},
        "quor/enroll/v1": {"challenge_id": uid, "nonce": bytes(32)},
        "quor/benchmark-result/v1": {
            "benchmark_id": uid, "device_key_id": key.device_key_id, "nonce": bytes(32),
            "workload_sha256": bytes(32), "t_start": 1, "t_end": 2,
            "segments": [{"seq": 0, "t_start": 1, "t_end": 2, "output_sha256": bytes(32),
                          "units_device": 7}],
            "hw_claims": dict(hwc, gpu="gpu", vram_mb=2048)},
        "quor/hw-ids/v1": {"device_id": uid, "ts": 1, "gpu_uuid": ["GPU-1"],
                           "nics": [{"mac": bytes(6), "kind": "ethernet", "permanent": True,
                                     "mac_display": "00:00:00:**:**:**"}],
                           "vm_indicators": [], "smbios_uuid": "x"},
        "quor/result/v1": {"job_id": uid, "lease_id": uid, "model_hash": bytes(32),
                           "input_sha256": bytes(32), "output_sha256": bytes(32), "t_start": 1,
                           "t_end": 2, "units_device": 5},
        "quor/device-control/v1": {"device_id": uid, "action": "resume", "ts": 1,
                                   "nonce": bytes(16)},
        "quor/recovery/v1": {"case_id": uid, "account_id": uid, "challenge": bytes(32), "ts": 1},
        "quor/key-rotation/v1": {"device_id": uid, "old_device_key_id": key.device_key_id,
                                 "new_device_key_id": other.device_key_id},
    }
    return {tag: dict(body, type=tag) for tag, body in bodies.items()}
