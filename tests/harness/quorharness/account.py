"""The fake account server: HTTPS JSON API and the OAuth 2.0 device
authorization grant, with scripted answers and a request log. Every signed
object a device sends is verified with the device's key."""

import base64
import collections
import hashlib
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
USER_AGENT = net.USER_AGENT
AGENT_VERSION = "0.2.1"
CONSENT_VERSION = "2026-11-19.draft-2"
CONSENT_TEXT = ("The desktop app sends identifiers of this computer's hardware (security chip, "
                "graphics card, board, disk, network adapters) to Brelo Compute so that one "
                "physical machine counts as one device. We keep only keyed fingerprints of them, "
                "never the raw values such as MAC addresses or serial numbers. Withdrawing this "
                "stops further reports, and a device without it cannot be enrolled for paid work.")
CONSENT_SHA256 = hashlib.sha256(CONSENT_TEXT.encode()).hexdigest()
# How far a device's signed time may lie from the operator's (or, before the
# device has met the engine, from the local) clock.
TS_SKEW_MS = 60_000
# Timer slack allowed on the device-code poll spacing.
POLL_SLACK_S = 0.05
REGISTRATION_KEYS = {"agent_version", "arch", "challenge_id", "hw_claims", "hw_consent", "hw_ids",
                     "key_attestation", "nonce_sig", "os", "public_key"}
HW_CLAIM_KEYS = {"os", "arch", "cpu", "ram_mb", "key_storage"}
HW_CLAIM_OPTIONAL = {"gpu", "vram_mb"}


def strict_json(data):
    """(value, problems): the JSON body with every object's keys checked for
    duplicates and for ascending byte order."""
    problems = []

    def pairs(items):
        keys = [k for k, _ in items]
        if len(set(keys)) != len(keys):
            problems.append("duplicate key in %r" % keys)
        if keys != sorted(keys, key=lambda k: k.encode()):
            problems.append("keys not in sorted order: %r" % keys)
        return dict(items)
    return json.loads(data.decode("utf-8"), object_pairs_hook=pairs), problems


def is_uint(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def std_b64_padded(text):
    return isinstance(text, str) and re.fullmatch(r"[A-Za-z0-9+/]*={0,2}", text) is not None \
        and len(text) % 4 == 0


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
        # The earliest moment the next poll may come: one interval (at least
        # 1 s) after the answer that handed out the code, then after each poll.
        self.next_poll_at = time.monotonic() + max(interval, 1)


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
        # Answers of the endpoints that honour a repeated Idempotency-Key as a
        # real server does: key -> (method, path, answer, or None while the
        # first request is still being handled).
        self.idempotent_answers = {}
        # Called with (stage, request) when a registration arrives
        # ("received") and once it is made ("registered"), before the answer
        # goes out: scenarios end the device at those moments.
        self.registration_hook = None
        # The same for a key rotation: "received" (answering "lost" makes
        # the server drop the request unhandled), then "rotated".
        self.rotation_hook = None
        self.account_id = str(uuid.uuid4())
        self.device_list = []         # what GET /v1/devices returns in "data"
        self.controls = []            # verified device-control claims
        # (signed object type, device key id that verified it) of every
        # device-signed request without bearer, in arrival order.
        self.signed_by = []
        self.hw_reports = []
        self.recovery_proofs = []
        self.registrations = []
        self.rotations = []
        self.token_lifetime_s = 3600
        self.auto_approve_after = None  # approve a sign-in after this many polls
        # Knobs of the device authorization grant: what the device-code answer
        # carries, and how many of the next polls are answered "slow_down".
        self.device_interval = 1
        self.device_expires_in = 600
        self.slow_down_polls = 0
        # Registration knobs: the key storage the device must declare, and an
        # error (status, code, details) to refuse a well-formed registration with.
        self.expect_key_storage = "software-dev"
        self.registration_refusal = None
        self.check_user_agent = True
        # The account views' answers (amounts as decimal strings); scenarios
        # replace them, or script raw answers for malformed ones.
        self.earnings_summary = {
            "as_of": "2026-11-17", "this_week_verified_usd": "3.1",
            "totals": {"pending": "2.31", "in_escrow": "6.87", "in_review": "0.12", "releasable": "1.25",
                       "sent": "4.8", "clawed_back": "0", "lifetime": "15.35"},
            "probation": {"active": True, "escrow_days": 21, "ends_on": "2026-12-05"}, "alerts": []}
        self.estimate = {
            "low_usd": "9", "high_usd": "24", "period": "month", "base": {"low_usd": "3.5", "high_usd": "9"},
            "multiplier": 3, "multiplier_end": "2027-03-01T00:00:00Z",
            "assumptions": {"utilization": 0.35, "hours_per_day": 14, "electricity_usd_per_kwh": 0.15,
                            "avg_watts": 180, "electricity_cost_usd": "4.1"},
            "rate_card_version": 1}
        self.device_extra = {}        # members added to every device record
        self.lock = threading.Lock()
        self.idempotent_done = threading.Condition(self.lock)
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
        if self.check_user_agent and req.header("User-Agent") != USER_AGENT:
            self.violation(req, "User-Agent %r, expected %r" % (req.header("User-Agent"),
                                                                 USER_AGENT))
        if len(req.header_all("User-Agent")) > 1:
            self.violation(req, "more than one User-Agent header")
        # Scripted answers replace the default answer, never the checks of
        # what the device sent.
        queue_ = self.scripted.get((req.method, req.path))
        if queue_:
            self.check_only(req)
            answer = queue_.popleft()
            resp = answer(req) if callable(answer) else answer
            entry["status"] = resp.status
            return resp
        resp = self.default(req)
        entry["status"] = resp.status
        if getattr(req, "replayed", False):
            entry["replayed"] = True
        return resp

    def check_only(self, req):
        """The request checks of an endpoint whose answer is scripted."""
        p, m = req.path, req.method
        if m == "POST" and p == "/oauth2/device_authorization":
            self.check_device_authorization_form(req)
        elif m == "POST" and p == "/oauth2/token":
            self.no_bearer(req)
            fields = self.form(req)
            values = dict(fields)
            if values.get("grant_type") == DEVICE_GRANT:
                self.check_form_order(req, fields, ["grant_type", "device_code", "client_id"])
            else:
                self.check_form_order(req, fields, ["grant_type", "refresh_token", "client_id"])
        elif m == "POST" and p == "/v1/devices":
            self.idempotency_key(req)
            self.check_registration(req, consume=False)
        elif m == "POST" and p == "/v1/devices/enrollment-challenges":
            self.idempotency(req)
            self.check_challenge_body(req)

    def violation(self, req, text):
        self.violations.append("%s %s: %s" % (req.method, req.path, text))

    def form(self, req):
        ctype = (req.header("Content-Type") or "").split(";")[0].strip()
        if ctype != "application/x-www-form-urlencoded":
            self.violation(req, "form body with Content-Type %r" % ctype)
        try:
            return urllib.parse.parse_qsl(req.body.decode("utf-8"), keep_blank_values=True,
                                          strict_parsing=bool(req.body))
        except (ValueError, UnicodeDecodeError):
            self.violation(req, "form body is not URL-encoded UTF-8")
            return []

    def check_form_order(self, req, fields, names):
        got = [k for k, _ in fields]
        if got != names:
            self.violation(req, "form fields %r, expected exactly %r in this order" % (got, names))
        for k, v in fields:
            if k == "client_id" and v != CLIENT_ID:
                self.violation(req, "client_id %r" % v)
            if v == "":
                self.violation(req, "empty form field %r" % k)

    def json_body(self, req):
        ctype = (req.header("Content-Type") or "").split(";")[0].strip()
        if ctype != "application/json":
            self.violation(req, "JSON body with Content-Type %r" % ctype)
        try:
            value, problems = strict_json(req.body)
        except (ValueError, UnicodeDecodeError):
            self.violation(req, "body is not JSON")
            return None
        for problem in problems:
            self.violation(req, problem)
        return value

    def bearer_ok(self, req):
        auth = req.header("Authorization") or ""
        if not auth.startswith("Bearer "):
            return False
        expiry = self.access_tokens.get(auth[len("Bearer "):])
        return expiry is not None and expiry > time.monotonic()

    def no_bearer(self, req):
        if req.header("Authorization") is not None:
            self.violation(req, "Authorization header on an endpoint without bearer")

    def idempotency_key(self, req):
        """The request's one well-formed Idempotency-Key, or None (a violation)."""
        values = req.header_all("Idempotency-Key")
        key = values[0] if len(values) == 1 else None
        if key is None or not UUID4_RE.match(key):
            self.violation(req, "Idempotency-Key %r is not one lowercase UUID v4" % values)
            return None
        return key

    def idempotent(self, req, handle):
        """Answers a request of an endpoint that honours Idempotency-Key: the
        first request with a key is handled and its answer kept (unless it is
        a server failure); a repeat waits while the first is being handled and
        then gets that same answer again without being handled. A key sent
        before to another endpoint is a violation."""
        key = self.idempotency_key(req)
        if key is None:
            return handle()
        with self.idempotent_done:
            while True:
                known = self.idempotent_answers.get(key)
                if key in self.idempotency_keys:
                    known = ("POST", "another endpoint", None)
                if known is None or known[2] is not None or known[:2] != (req.method, req.path):
                    break
                self.idempotent_done.wait(30)
            if known is None:
                self.idempotent_answers[key] = (req.method, req.path, None)
        if known is not None:
            method, path, answer = known
            if (method, path) != (req.method, req.path):
                self.violation(req, "Idempotency-Key %s reused: sent before to %s %s" % (key, method, path))
                return error_response(422, "idempotency_key_reused")
            req.replayed = True
            return answer
        answer = None
        try:
            answer = handle()
            return answer
        finally:
            with self.idempotent_done:
                if answer is not None and answer.status < 500:
                    self.idempotent_answers[key] = (req.method, req.path, answer)
                else:
                    self.idempotent_answers.pop(key, None)
                self.idempotent_done.notify_all()

    def idempotency(self, req):
        key = self.idempotency_key(req)
        if key is None:
            pass
        elif key in self.idempotency_keys or key in self.idempotent_answers:
            self.violation(req, "Idempotency-Key %s reused" % key)
        else:
            self.idempotency_keys.add(key)

    def ts_ok(self, ts):
        """A device's signed time: near the operator's clock, or near the local
        clock (a device that has not met the engine has no offset yet)."""
        local = int(time.time() * 1000)
        return min(abs(ts - self.op.clock()), abs(ts - local)) <= TS_SKEW_MS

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
            # the device is online while it holds an engine session
            connection = "online" if self.op.engine.online(did) else "offline"
            return json_response(200, dict({"device_id": did, "name": "test device", "os": "linux",
                                            "status": "active", "connection": connection,
                                            "device_key_id": qs.device_key_id(self.op.devices[did])},
                                           **self.device_extra))
        if m == "GET" and p == "/v1/wallets":
            return json_response(200, {"data": []})
        if m == "GET" and p == "/v1/earnings/summary":
            return json_response(200, self.earnings_summary)
        if m == "GET" and p == "/v1/estimate":
            did = urllib.parse.parse_qs(req.query).get("device_id", [""])[0]
            if did not in self.op.devices:
                return error_response(404, "not_found")
            return json_response(200, self.estimate)
        return error_response(404, "not_found")

    # -- OAuth device authorization grant

    def check_device_authorization_form(self, req):
        """client_id, scope, then device_name (left out when empty), os, arch,
        agent_version, in this order, each value as this computer describes itself."""
        self.no_bearer(req)
        fields = self.form(req)
        names = [k for k, _ in fields]
        expected = ["client_id", "scope"] + (["device_name"] if "device_name" in names else []) \
            + ["os", "arch", "agent_version"]
        self.check_form_order(req, fields, expected)
        values = dict(fields)
        if values.get("scope") != SCOPE:
            self.violation(req, "scope %r" % values.get("scope"))
        for k, want in (("os", "linux"), ("arch", "x86_64"), ("agent_version", AGENT_VERSION)):
            if values.get(k) != want:
                self.violation(req, "%s %r, expected %r" % (k, values.get(k), want))
        name = values.get("device_name")
        if name is not None:
            if len(name) > 64:
                self.violation(req, "device_name of %d characters (at most 64)" % len(name))
            if any(ord(c) < 32 or 127 <= ord(c) <= 159 for c in name):
                self.violation(req, "device_name with a control character")
            if name != name.strip():
                self.violation(req, "device_name with white space at an end")
        return values

    def device_authorization(self, req):
        values = self.check_device_authorization_form(req)
        code = base64.urlsafe_b64encode(os.urandom(24)).decode()
        user_code = "%04d-%04d" % (int.from_bytes(os.urandom(2), "big") % 10000,
                                   int.from_bytes(os.urandom(2), "big") % 10000)
        a = DeviceAuthorization(code, user_code, self.device_expires_in, self.device_interval)
        a.form = values
        with self.lock:
            self.authorizations[code] = a
        uri = "https://127.0.0.1:%d/activate" % self.port
        return json_response(200, {"device_code": code, "user_code": user_code,
                                   "verification_uri": uri,
                                   "verification_uri_complete": uri + "?user_code=" + user_code,
                                   "expires_in": self.device_expires_in,
                                   "interval": self.device_interval})

    def token(self, req):
        self.no_bearer(req)
        fields = self.form(req)
        values = dict(fields)
        grant = values.get("grant_type")
        if grant == DEVICE_GRANT:
            self.check_form_order(req, fields, ["grant_type", "device_code", "client_id"])
            with self.lock:
                return self.device_poll(req, values)
        if grant == "refresh_token":
            self.check_form_order(req, fields, ["grant_type", "refresh_token", "client_id"])
            rt = values.get("refresh_token")
            if rt not in self.refresh_tokens:
                return json_response(400, {"error": "invalid_grant"})
            self.refresh_tokens.discard(rt)
            return json_response(200, self.issue_tokens())
        self.violation(req, "grant_type %r" % grant)
        return json_response(400, {"error": "unsupported_grant_type"})

    def device_poll(self, req, values):
        """One poll of the device-code grant. A poll that comes before the
        interval has passed (5 s more after each "slow_down") is a violation
        and is answered "slow_down", as the grant prescribes."""
        a = self.authorizations.get(values.get("device_code", ""))
        if a is None or a.state == "used":
            return json_response(400, {"error": "invalid_grant"})
        a.polls += 1
        now = time.monotonic()
        a.last_poll = now
        if now < a.next_poll_at - POLL_SLACK_S:
            self.violation(req, "device-code poll %.2f s early (interval %d s)"
                           % (a.next_poll_at - now, max(a.interval, 1)))
            a.interval = max(a.interval, 1) + 5
            a.next_poll_at = now + a.interval
            return json_response(400, {"error": "slow_down"})
        if now > a.expires_at:
            return json_response(400, {"error": "expired_token"})
        if self.slow_down_polls > 0 and a.state == "pending":
            self.slow_down_polls -= 1
            a.interval = max(a.interval, 1) + 5
            a.next_poll_at = now + a.interval
            return json_response(400, {"error": "slow_down"})
        a.next_poll_at = now + max(a.interval, 1)
        if self.auto_approve_after is not None and a.polls >= self.auto_approve_after:
            a.state = "approved" if a.state == "pending" else a.state
        if a.state == "denied":
            return json_response(400, {"error": "access_denied"})
        if a.state == "pending":
            return json_response(400, {"error": "authorization_pending"})
        a.state = "used"
        return json_response(200, self.issue_tokens())

    # -- registration and key rotation

    def check_challenge_body(self, req):
        """No body, or {"tpm": {"aik_public", "ek_public"}} of a device with a TPM."""
        if not req.body:
            return
        body = self.json_body(req)
        tpm = body.get("tpm") if isinstance(body, dict) else None
        if (not isinstance(body, dict) or set(body) != {"tpm"} or not isinstance(tpm, dict)
                or set(tpm) != {"aik_public", "ek_public"}
                or not all(std_b64_padded(v) and v for v in tpm.values())):
            self.violation(req, "challenge request body %r" % req.body[:200])

    def enrollment_challenge(self, req):
        self.idempotency(req)
        self.check_challenge_body(req)
        cid = str(uuid.uuid4())
        nonce = os.urandom(32)
        with self.lock:
            self.challenges[cid] = nonce
        return json_response(200, {"challenge_id": cid,
                                   "nonce": base64.b64encode(nonce).decode(),
                                   "expires_at": "2099-01-01T00:00:00Z",
                                   "tpm_activation": None})

    def registration_problems(self, body, consume):
        """(public key or None, problems) of a registration body."""
        problems = []
        if not isinstance(body, dict):
            return None, ["registration body is not an object"]
        keys = set(body)
        if keys - REGISTRATION_KEYS - {"replaces_device_id"}:
            problems.append("unexpected keys %s" % sorted(keys - REGISTRATION_KEYS
                                                           - {"replaces_device_id"}))
        if REGISTRATION_KEYS - keys:
            problems.append("missing keys %s" % sorted(REGISTRATION_KEYS - keys))
        for k, want in (("agent_version", AGENT_VERSION), ("os", "linux"), ("arch", "x86_64")):
            if body.get(k) != want:
                problems.append("%s %r, expected %r" % (k, body.get(k), want))
        storage = None
        hw = body.get("hw_claims")
        if not isinstance(hw, dict):
            problems.append("hw_claims is not an object")
        else:
            if HW_CLAIM_KEYS - set(hw) or set(hw) - HW_CLAIM_KEYS - HW_CLAIM_OPTIONAL:
                problems.append("hw_claims keys %s" % sorted(hw))
            if hw.get("os") != "linux" or hw.get("arch") != "x86_64":
                problems.append("hw_claims os/arch %r/%r" % (hw.get("os"), hw.get("arch")))
            if not isinstance(hw.get("cpu"), str) or not hw.get("cpu"):
                problems.append("hw_claims cpu %r" % hw.get("cpu"))
            if not is_uint(hw.get("ram_mb")):
                problems.append("hw_claims ram_mb %r" % hw.get("ram_mb"))
            if "gpu" in hw and (not isinstance(hw["gpu"], str) or not hw["gpu"]):
                problems.append("hw_claims gpu %r (leave it out when unknown)" % hw["gpu"])
            if "vram_mb" in hw and not is_uint(hw["vram_mb"]):
                problems.append("hw_claims vram_mb %r (leave it out when unknown)" % hw["vram_mb"])
            storage = hw.get("key_storage")
            if storage != self.expect_key_storage:
                problems.append("hw_claims key_storage %r, expected %r"
                                % (storage, self.expect_key_storage))
        att = body.get("key_attestation")
        want_att = {"format": "none", "blob": None} if storage == "software-dev" else None
        if want_att is not None and att != want_att:
            problems.append("key_attestation %r for a software key" % (att,))
        if storage == "tpm2-platform" and not (
                isinstance(att, dict) and set(att) == {"format", "blob"}
                and att.get("format") == "tpm2" and isinstance(att.get("blob"), str)
                and att.get("blob")):
            problems.append("key_attestation %r for a TPM key" % (att,))
        consent = body.get("hw_consent")
        if consent != {"text_sha256": CONSENT_SHA256, "version": CONSENT_VERSION}:
            problems.append("hw_consent %r is not the consent text's version and SHA-256"
                            % (consent,))
        if "replaces_device_id" in body:
            rid = body["replaces_device_id"]
            known = [d.get("device_id") for d in self.device_list if isinstance(d, dict)]
            if not isinstance(rid, str) or rid not in known:
                problems.append("replaces_device_id %r is not one of the account's devices"
                                % (rid,))
        for k in ("public_key", "nonce_sig", "hw_ids"):
            if not std_b64_padded(body.get(k)):
                problems.append("%s is not standard padded Base64" % k)
        public = None
        try:
            public = qs.parse_spki(cl.b64_std_decode(body.get("public_key", "")))
            cid = body.get("challenge_id")
            with self.lock:
                nonce = (self.challenges.pop(cid, None) if consume
                         else self.challenges.get(cid))
            if nonce is None:
                raise cl.ClaimsError("unknown or used challenge %r" % cid)
            enroll = cl.verify(cl.b64_std_decode(body.get("nonce_sig", "")), "quor/enroll/v1",
                               public)
            if enroll["challenge_id"] != cid or enroll["nonce"] != nonce:
                raise cl.ClaimsError("enrolment claims do not match the challenge")
            hw_ids = cl.verify(cl.b64_std_decode(body.get("hw_ids", "")), "quor/hw-ids/v1",
                               public)
            if hw_ids["device_id"] != cid:
                raise cl.ClaimsError("hw_ids device_id is not the challenge id")
            if not self.ts_ok(hw_ids["ts"]):
                problems.append("hw_ids ts %d is off by %d ms" % (hw_ids["ts"],
                                                                   hw_ids["ts"] - self.op.clock()))
        except (cl.ClaimsError, qs.QuorError, AttributeError, TypeError) as e:
            problems.append(str(e))
            public = None
        return public, problems

    def check_registration(self, req, consume):
        body = self.json_body(req)
        public, problems = self.registration_problems(body, consume)
        for problem in problems:
            self.violation(req, "registration: " + problem)
        return body, public, problems

    def register(self, req):
        return self.idempotent(req, lambda: self.make_registration(req))

    def make_registration(self, req):
        if self.registration_hook is not None:
            self.registration_hook("received", req)
        body, public, problems = self.check_registration(req, consume=True)
        if public is None or problems:
            return error_response(400, "enrollment_refused")
        if self.registration_refusal is not None:
            status, code, details = self.registration_refusal
            return error_response(status, code, details)
        device_id = body.get("replaces_device_id") or str(uuid.uuid4())
        self.op.devices[device_id] = public
        self.registrations.append(body)
        if self.registration_hook is not None:
            self.registration_hook("registered", req)
        return json_response(201, {"device_id": device_id,
                                   "device_key_id": qs.device_key_id(public),
                                   "trust_ceiling": "standard", "tier": "cpu"})

    def key_rotation(self, req, device_id):
        if not self.bearer_ok(req):
            return error_response(401, "unauthorized")
        return self.idempotent(req, lambda: self.rotate(req, device_id))

    def rotate(self, req, device_id):
        if self.rotation_hook is not None and self.rotation_hook("received", req) == "lost":
            return error_response(503, "unavailable")  # as if the request never got here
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
        if self.rotation_hook is not None:
            self.rotation_hook("rotated", req)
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
        self.signed_by.append((type_tag, qs.device_key_id(public)))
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
        if not self.ts_ok(c["ts"]):
            self.violation(req, "hw-ids ts off by %d ms" % (c["ts"] - self.op.clock()))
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
