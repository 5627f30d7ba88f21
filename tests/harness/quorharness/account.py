"""The fake account server: HTTPS JSON API and the OAuth 2.0 device
authorization grant, with scripted answers and a request log. Every signed
object a device sends is verified with the device's key."""

import base64
import collections
import json
import os
import re
import threading
import time
import urllib.parse
import uuid

from . import claims as cl
from . import net
import quor_sign as qs

UUID4_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SCOPE = "earnings:read devices:read devices:enroll"
CLIENT_ID = "quor-desktop"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


def json_response(status, value):
    return net.Response(status, json.dumps(value).encode(), content_type="application/json")


def error_response(status, code, details=None):
    body = {"error": {"code": code}}
    if details is not None:
        body["error"]["details"] = details
    return json_response(status, body)


class DeviceAuthorization:
    """One pending device-code sign-in."""

    def __init__(self, device_code, user_code, expires_in, interval):
        self.device_code = device_code
        self.user_code = user_code
        self.expires_at = time.monotonic() + expires_in
        self.interval = interval
        self.state = "pending"   # pending, approved, denied, used
        self.polls = 0
        self.last_poll = None


class AccountServer:
    def __init__(self, port, operator):
        self.op = operator
        self.log = []
        self.violations = []
        self.scripted = collections.defaultdict(collections.deque)  # (method, path) -> answers
        self.authorizations = {}
        self.access_tokens = {}       # token -> expiry (monotonic)
        self.refresh_tokens = set()
        self.challenges = {}          # challenge_id -> nonce
        self.idempotency_keys = set()
        self.account_id = str(uuid.uuid4())
        self.device_list = []         # what GET /v1/devices returns in "data"
        self.controls = []            # verified device-control claims
        self.hw_reports = []
        self.recovery_proofs = []
        self.registrations = []
        self.rotations = []
        self.token_lifetime_s = 3600
        self.auto_approve_after = None  # approve a sign-in after this many polls
        self.lock = threading.Lock()
        self.listener = net.Listener(port, lambda s: net.serve_http(s, self.handle), tls=True,
                                     name="account")
        self.port = self.listener.port

    def url(self):
        return "https://127.0.0.1:%d" % self.port

    # -- scripting

    def script(self, method, path, *answers):
        """Queue answers (Responses, or callables taking the request) for the
        next requests to one endpoint; they take precedence over the default."""
        self.scripted[(method, path)].extend(answers)

    def approve(self, user_code=None):
        for a in self.authorizations.values():
            if user_code is None or a.user_code == user_code:
                a.state = "approved"

    def deny(self, user_code=None):
        for a in self.authorizations.values():
            if user_code is None or a.user_code == user_code:
                a.state = "denied"

    def issue_tokens(self, refresh=True):
        access = "at_" + base64.urlsafe_b64encode(os.urandom(18)).decode()
        self.access_tokens[access] = time.monotonic() + self.token_lifetime_s
        body = {"access_token": access, "expires_in": self.token_lifetime_s,
                "token_type": "Bearer"}
        if refresh:
            rt = "rt_" + base64.urlsafe_b64encode(os.urandom(18)).decode()
            self.refresh_tokens.add(rt)
            body["refresh_token"] = rt
        return body

    def requests(self, method=None, path=None):
        return [e for e in self.log if (method is None or e["method"] == method)
                and (path is None or e["path"] == path)]

    # -- dispatch

    def handle(self, req):
        entry = req.log_entry()
        self.log.append(entry)
        queue_ = self.scripted.get((req.method, req.path))
        if queue_:
            answer = queue_.popleft()
            resp = answer(req) if callable(answer) else answer
            entry["status"] = resp.status
            return resp
        resp = self.default(req)
        entry["status"] = resp.status
        return resp

    def violation(self, req, text):
        self.violations.append("%s %s: %s" % (req.method, req.path, text))

    def form(self, req):
        ctype = (req.header("Content-Type") or "").split(";")[0].strip()
        if ctype != "application/x-www-form-urlencoded":
            self.violation(req, "form body with Content-Type %r" % ctype)
        return urllib.parse.parse_qsl(req.body.decode("utf-8"), keep_blank_values=True,
                                      strict_parsing=bool(req.body))

    def json_body(self, req):
        ctype = (req.header("Content-Type") or "").split(";")[0].strip()
        if ctype != "application/json":
            self.violation(req, "JSON body with Content-Type %r" % ctype)
        try:
            return json.loads(req.body.decode("utf-8"))
        except ValueError:
            self.violation(req, "body is not JSON")
            return None

    def bearer_ok(self, req):
        auth = req.header("Authorization") or ""
        if not auth.startswith("Bearer "):
            return False
        expiry = self.access_tokens.get(auth[len("Bearer "):])
        return expiry is not None and expiry > time.monotonic()

    def no_bearer(self, req):
        if req.header("Authorization") is not None:
            self.violation(req, "Authorization header on an endpoint without bearer")

    def idempotency(self, req):
        key = req.header("Idempotency-Key")
        if key is None or not UUID4_RE.match(key):
            self.violation(req, "Idempotency-Key %r is not a lowercase UUID v4" % key)
        elif key in self.idempotency_keys:
            self.violation(req, "Idempotency-Key %s reused" % key)
        else:
            self.idempotency_keys.add(key)

    def default(self, req):
        p, m = req.path, req.method
        if m == "GET" and p == "/v1/keys":
            self.no_bearer(req)
            return net.Response(200, self.op.keyset_bytes, content_type="application/cose")
        if m == "POST" and p == "/oauth2/device_authorization":
            return self.device_authorization(req)
        if m == "POST" and p == "/oauth2/token":
            return self.token(req)
        dev = re.match(r"^/v1/devices/([^/]+)/(control|hw-ids|key-rotations)$", p)
        if m == "POST" and dev:
            return {"control": self.device_control, "hw-ids": self.hw_ids,
                    "key-rotations": self.key_rotation}[dev.group(2)](req, dev.group(1))
        rec = re.match(r"^/v1/auth/recovery-cases/([^/]+)/device-proof$", p)
        if m == "POST" and rec:
            return self.recovery_proof(req, rec.group(1))
        # Everything below needs a bearer token.
        if not self.bearer_ok(req):
            return error_response(401, "unauthorized")
        if m == "GET" and p == "/v1/me":
            return json_response(200, {"account_id": self.account_id})
        if m == "GET" and p == "/v1/devices":
            return json_response(200, {"data": self.device_list})
        if m == "POST" and p == "/v1/devices/enrollment-challenges":
            return self.enrollment_challenge(req)
        if m == "POST" and p == "/v1/devices":
            return self.register(req)
        if m == "GET" and p.startswith("/v1/devices/"):
            did = p[len("/v1/devices/"):]
            if did not in self.op.devices:
                return error_response(404, "not_found")
            return json_response(200, {"device_id": did, "name": "test device", "os": "linux",
                                       "status": "active"})
        if m == "GET" and p == "/v1/wallets":
            return json_response(200, {"data": []})
        if m == "GET" and p == "/v1/earnings/summary":
            return json_response(200, {"currency": "EUR", "data": []})
        if m == "GET" and p == "/v1/estimate":
            return json_response(200, {"device_id": urllib.parse.parse_qs(req.query)
                                       .get("device_id", [""])[0]})
        return error_response(404, "not_found")

    # -- OAuth device authorization grant

    def device_authorization(self, req):
        self.no_bearer(req)
        fields = self.form(req)
        names = [k for k, _ in fields]
        values = dict(fields)
        if names[:2] != ["client_id", "scope"]:
            self.violation(req, "form starts %r, expected client_id, scope" % names[:2])
        if values.get("client_id") != CLIENT_ID or values.get("scope") != SCOPE:
            self.violation(req, "client_id or scope wrong: %r" % values)
        code = base64.urlsafe_b64encode(os.urandom(24)).decode()
        user_code = "%04d-%04d" % (int.from_bytes(os.urandom(2), "big") % 10000,
                                   int.from_bytes(os.urandom(2), "big") % 10000)
        a = DeviceAuthorization(code, user_code, 600, 1)
        a.form = values
        self.authorizations[code] = a
        uri = "https://127.0.0.1:%d/activate" % self.port
        return json_response(200, {"device_code": code, "user_code": user_code,
                                   "verification_uri": uri,
                                   "verification_uri_complete": uri + "?user_code=" + user_code,
                                   "expires_in": 600, "interval": a.interval})

    def token(self, req):
        self.no_bearer(req)
        fields = self.form(req)
        values = dict(fields)
        if values.get("client_id") != CLIENT_ID:
            self.violation(req, "token request client_id %r" % values.get("client_id"))
        grant = values.get("grant_type")
        if grant == DEVICE_GRANT:
            a = self.authorizations.get(values.get("device_code", ""))
            if a is None or a.state == "used":
                return json_response(400, {"error": "invalid_grant"})
            a.polls += 1
            now = time.monotonic()
            if a.last_poll is not None and now - a.last_poll < a.interval - 0.05:
                self.violation(req, "device-code poll %.2f s after the last one"
                               % (now - a.last_poll))
            a.last_poll = now
            if now > a.expires_at:
                return json_response(400, {"error": "expired_token"})
            if self.auto_approve_after is not None and a.polls >= self.auto_approve_after:
                a.state = "approved" if a.state == "pending" else a.state
            if a.state == "denied":
                return json_response(400, {"error": "access_denied"})
            if a.state == "pending":
                return json_response(400, {"error": "authorization_pending"})
            a.state = "used"
            return json_response(200, self.issue_tokens())
        if grant == "refresh_token":
            rt = values.get("refresh_token")
            if rt not in self.refresh_tokens:
                return json_response(400, {"error": "invalid_grant"})
            self.refresh_tokens.discard(rt)
            return json_response(200, self.issue_tokens())
        return json_response(400, {"error": "unsupported_grant_type"})

    # -- registration and key rotation

    def enrollment_challenge(self, req):
        self.idempotency(req)
        cid = str(uuid.uuid4())
        nonce = os.urandom(32)
        self.challenges[cid] = nonce
        return json_response(200, {"challenge_id": cid,
                                   "nonce": base64.b64encode(nonce).decode(),
                                   "expires_at": "2099-01-01T00:00:00Z",
                                   "tpm_activation": None})

    def register(self, req):
        self.idempotency(req)
        body = self.json_body(req)
        if not isinstance(body, dict):
            return error_response(400, "bad_request")
        try:
            public = qs.parse_spki(cl.b64_std_decode(body.get("public_key", "")))
            cid = body.get("challenge_id")
            nonce = self.challenges.pop(cid, None)
            if nonce is None:
                raise cl.ClaimsError("unknown or used challenge %r" % cid)
            enroll = cl.verify(cl.b64_std_decode(body.get("nonce_sig", "")), "quor/enroll/v1",
                               public)
            if enroll["challenge_id"] != cid or enroll["nonce"] != nonce:
                raise cl.ClaimsError("enrolment claims do not match the challenge")
            hw = cl.verify(cl.b64_std_decode(body.get("hw_ids", "")), "quor/hw-ids/v1", public)
            if hw["device_id"] != cid:
                raise cl.ClaimsError("hw_ids device_id is not the challenge id")
        except (cl.ClaimsError, qs.QuorError) as e:
            self.violation(req, "registration: %s" % e)
            return error_response(400, "enrollment_refused")
        device_id = body.get("replaces_device_id") or str(uuid.uuid4())
        self.op.devices[device_id] = public
        self.registrations.append(body)
        return json_response(201, {"device_id": device_id,
                                   "device_key_id": qs.device_key_id(public),
                                   "trust_ceiling": "standard", "tier": "cpu"})

    def key_rotation(self, req, device_id):
        if not self.bearer_ok(req):
            return error_response(401, "unauthorized")
        self.idempotency(req)
        body = self.json_body(req) or {}
        old = self.op.devices.get(device_id)
        if old is None:
            return error_response(404, "not_found")
        try:
            new = qs.parse_spki(cl.b64_std_decode(body.get("new_public_key", "")))
            c_old = cl.verify(cl.b64_std_decode(body.get("old_key_sig", "")),
                              "quor/key-rotation/v1", old)
            c_new = cl.verify(cl.b64_std_decode(body.get("new_key_sig", "")),
                              "quor/key-rotation/v1", new)
            want = {"type": "quor/key-rotation/v1", "device_id": device_id,
                    "old_device_key_id": qs.device_key_id(old),
                    "new_device_key_id": qs.device_key_id(new)}
            if c_old != want or c_new != want:
                raise cl.ClaimsError("rotation claims %r / %r, expected %r"
                                     % (c_old, c_new, want))
        except (cl.ClaimsError, qs.QuorError) as e:
            self.violation(req, "key rotation: %s" % e)
            return error_response(400, "rotation_refused")
        self.op.devices[device_id] = new
        self.rotations.append(body)
        return json_response(200, {"device_key_id": qs.device_key_id(new)})

    # -- device-signed requests without bearer

    def _signed(self, req, device_id, member, type_tag):
        self.no_bearer(req)
        body = self.json_body(req) or {}
        public = self.op.devices.get(device_id)
        if public is None:
            return None, error_response(404, "not_found")
        try:
            c = cl.verify(cl.b64_std_decode(body.get(member, "")), type_tag, public)
        except cl.ClaimsError as e:
            self.violation(req, str(e))
            return None, error_response(400, "bad_signature")
        return (c, body), None

    def device_control(self, req, device_id):
        got, err = self._signed(req, device_id, "control", "quor/device-control/v1")
        if err:
            return err
        c, _ = got
        if c["device_id"] != device_id:
            self.violation(req, "control for another device")
        if abs(c["ts"] - self.op.clock()) > 300_000:
            self.violation(req, "control ts off by %d ms" % (c["ts"] - self.op.clock()))
        self.controls.append(c)
        return net.Response(204)

    def hw_ids(self, req, device_id):
        got, err = self._signed(req, device_id, "hw_ids", "quor/hw-ids/v1")
        if err:
            return err
        c, _ = got
        if c["device_id"] != device_id:
            self.violation(req, "hw-ids report for another device")
        self.hw_reports.append(c)
        return net.Response(204)

    def recovery_proof(self, req, case_id):
        body = self.json_body(req) or {}
        got, err = self._signed(req, body.get("device_id", ""), "proof", "quor/recovery/v1")
        if err:
            return err
        c, _ = got
        if c["case_id"] != case_id or c["account_id"] != self.account_id:
            self.violation(req, "recovery proof for case %r / account %r"
                           % (c["case_id"], c["account_id"]))
        self.recovery_proofs.append(c)
        return net.Response(204)

    def close(self):
        self.listener.close()
