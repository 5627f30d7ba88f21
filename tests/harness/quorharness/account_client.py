"""A small account-server client written for the harness's self-tests: the
device-code sign-in and the registration as a sound agent performs them. Named
faults make it misbehave in one way each, so that every check of the fake
account server is shown to catch its fault and to pass the sound client."""

import base64
import json
import time
import urllib.parse
import uuid

from . import account, net
import quor_sign as qs

# Every fault the client can commit, with the violation text it must cause.
FAULTS = {
    "user_agent": "User-Agent",
    "form_order": "form fields",
    "device_name_long": "device_name of 80 characters",
    "token_form_order": "form fields",
    "poll_early": "early",
    "ignore_slow_down": "early",
    "no_idempotency": "Idempotency-Key",
    "reuse_idempotency": "reused",
    "unsorted_body": "sorted order",
    "extra_key": "unexpected keys",
    "missing_consent": "missing keys",
    "consent_hash": "hw_consent",
    "gpu_null": "gpu None",
    "key_storage": "key_storage",
    "attestation": "key_attestation",
    "wrong_version": "agent_version",
    "replaces_unknown": "replaces_device_id",
    "stale_hw_ids": "hw_ids ts",
    "hw_ids_other_id": "hw_ids device_id",
}


def b64(data):
    return base64.b64encode(data).decode()


class AccountClient:
    def __init__(self, base, faults=(), key=None):
        self.base = base.rstrip("/")
        self.faults = set(faults)
        unknown = self.faults - set(FAULTS)
        if unknown:
            raise ValueError("unknown faults %s" % sorted(unknown))
        self.key = key or qs.SigningKey.generate()
        self.last_key = None

    def ua(self):
        return "curl/8.0" if "user_agent" in self.faults else net.USER_AGENT

    def post_form(self, path, fields):
        status, _, data = net.http_request(
            "POST", self.base + path, user_agent=self.ua(),
            headers=[("Content-Type", "application/x-www-form-urlencoded")],
            body=urllib.parse.urlencode(fields, quote_via=urllib.parse.quote).encode())
        return status, json.loads(data) if data else None

    def post_json(self, path, value, token=None, idem=True):
        headers = [("Content-Type", "application/json")]
        if token:
            headers.append(("Authorization", "Bearer " + token))
        if idem and "no_idempotency" not in self.faults:
            key = self.last_key if ("reuse_idempotency" in self.faults and self.last_key) \
                else str(uuid.uuid4())
            self.last_key = key
            headers.append(("Idempotency-Key", key))
        body = b"" if value is None else json.dumps(
            value, sort_keys="unsorted_body" not in self.faults).encode()
        if value is None:
            headers = headers[1:]
        status, _, data = net.http_request("POST", self.base + path, headers=headers,
                                           body=body, user_agent=self.ua())
        return status, json.loads(data) if data else None

    # -- sign-in

    def sign_in(self, timeout=60):
        """The device authorization grant: returns the token answer."""
        name = "x" * 80 if "device_name_long" in self.faults else "test box"
        fields = [("client_id", account.CLIENT_ID), ("scope", account.SCOPE),
                  ("device_name", name), ("os", "linux"), ("arch", "x86_64"),
                  ("agent_version", account.AGENT_VERSION)]
        if "form_order" in self.faults:
            fields[3], fields[4] = fields[4], fields[3]
        status, code = self.post_form("/oauth2/device_authorization", fields)
        if status != 200:
            raise AssertionError("device authorization answered %d" % status)
        interval = max(code["interval"], 1)
        deadline = time.monotonic() + min(code["expires_in"], timeout)
        grant = [("grant_type", account.DEVICE_GRANT), ("device_code", code["device_code"]),
                 ("client_id", account.CLIENT_ID)]
        if "token_form_order" in self.faults:
            grant.reverse()
        while time.monotonic() < deadline:
            time.sleep(interval / 2 if "poll_early" in self.faults else interval)
            status, answer = self.post_form("/oauth2/token", grant)
            if status == 200:
                return answer
            error = answer.get("error") if isinstance(answer, dict) else None
            if error == "slow_down":
                if "ignore_slow_down" not in self.faults:
                    interval += 5
            elif error != "authorization_pending":
                raise AssertionError("token endpoint: %r" % answer)
        raise AssertionError("sign-in not approved in time")

    # -- registration

    def registration_body(self, challenge, clock_ms, replaces=None):
        cid = challenge["challenge_id"]
        nonce = base64.b64decode(challenge["nonce"])
        enroll = qs.sign1({"type": "quor/enroll/v1", "challenge_id": cid, "nonce": nonce},
                          self.key)
        ts = clock_ms - 3_600_000 if "stale_hw_ids" in self.faults else clock_ms
        hw_id = str(uuid.uuid4()) if "hw_ids_other_id" in self.faults else cid
        hw_ids = qs.sign1({"type": "quor/hw-ids/v1", "device_id": hw_id, "ts": ts,
                           "gpu_uuid": [], "nics": [], "vm_indicators": []}, self.key)
        hw_claims = {"os": "linux", "arch": "x86_64", "cpu": "Test CPU", "ram_mb": 8192,
                     "key_storage": "software-dev"}
        if "gpu_null" in self.faults:
            hw_claims["gpu"] = None
        if "key_storage" in self.faults:
            hw_claims["key_storage"] = "tpm2-platform"
        body = {"agent_version": "0.2.0" if "wrong_version" in self.faults
                else account.AGENT_VERSION,
                "arch": "x86_64", "challenge_id": cid, "hw_claims": hw_claims,
                "hw_consent": {"text_sha256": ("0" * 64 if "consent_hash" in self.faults
                                               else account.CONSENT_SHA256),
                               "version": account.CONSENT_VERSION},
                "hw_ids": b64(hw_ids),
                "key_attestation": {"blob": "AAAA" if "attestation" in self.faults else None,
                                    "format": "none"},
                "nonce_sig": b64(enroll), "os": "linux", "public_key": b64(self.key.spki_der())}
        if "extra_key" in self.faults:
            body["device_name"] = "test box"
        if "missing_consent" in self.faults:
            del body["hw_consent"]
        if "replaces_unknown" in self.faults:
            replaces = str(uuid.uuid4())
        if replaces is not None:
            body["replaces_device_id"] = replaces
        return body

    def register(self, token, clock_ms, replaces=None):
        """Challenge, then the registration; returns (status, answer)."""
        status, challenge = self.post_json("/v1/devices/enrollment-challenges", None, token)
        if status != 200:
            raise AssertionError("enrollment challenge answered %d" % status)
        return self.post_json("/v1/devices", self.registration_body(challenge, clock_ms,
                                                                    replaces), token)
