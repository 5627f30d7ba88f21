"""Job storage: serves each job's input and takes its output, and lets a
request through only with a valid lease proof in "Quor-Lease-Proof"."""

import threading
import time

from . import claims as cl
from . import net, outputs
import quor_sign as qs

PROOF_HEADER = "Quor-Lease-Proof"
PROOF_TYPE = "quor/lease-proof/v1"
# How far a proof's time may lie from the storage's clock.
PROOF_SKEW_MS = 30_000


class StoredJob:
    def __init__(self, job_id, lease_id, device_public, input_bytes, input_path, output_path,
                 output_type):
        self.job_id = job_id
        self.lease_id = lease_id
        self.device_public = device_public
        self.input = input_bytes
        self.input_path = input_path
        self.output_path = output_path
        self.output_type = output_type
        self.output = None
        self.output_content_type = None
        self.nonces = set()
        self.proofs = []          # verified proof claims, in order
        self.got_output = threading.Event()
        # Monotonic time just before the storage answered the output upload
        # with success; a JobResult must come after it.
        self.output_acked_at = None
        # Seconds the storage holds the upload's answer (a client that sends
        # its result without waiting for the answer is caught for sure).
        self.output_delay = 0.0
        # Knobs: a Response (or a callable giving one) answering instead of the default.
        self.input_answer = None
        self.output_answer = None


class Storage:
    """Plain-HTTP job storage on loopback (inputs may be http:// URLs); with
    tls, HTTPS (TLS 1.3, or TLS 1.2 only with tls12_only)."""

    def __init__(self, port, clock, tls=False, tls12_only=False):
        self.clock = clock
        self.jobs_by_path = {}
        self.log = []
        self.violations = []
        self.lock = threading.Lock()
        tls_context = net.server_context(tls12_only=True) if tls and tls12_only else None
        self.listener = net.Listener(port, lambda s: net.serve_http(s, self.handle), tls=tls,
                                     tls_context=tls_context, name="storage")
        self.port = self.listener.port
        self.scheme = "https" if tls else "http"

    def base_url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def add_job(self, job_id, lease_id, device_public, input_bytes, output_type):
        job = StoredJob(job_id, lease_id, device_public, input_bytes, "/in/" + job_id,
                        "/out/" + job_id, output_type)
        with self.lock:
            self.jobs_by_path[job.input_path] = job
            self.jobs_by_path[job.output_path] = job
        return job

    def input_url(self, job, query="sig=test"):
        return self.base_url() + job.input_path + ("?" + query if query else "")

    def output_url(self, job):
        return self.base_url() + job.output_path

    def violation(self, req, text):
        self.violations.append("%s %s: %s" % (req.method, req.target, text))
        return net.Response(403, b'{"error":{"code":"bad_lease_proof"}}',
                            content_type="application/json")

    def verify_proof(self, req, job, body_digest):
        """The proof's claims, or raises ClaimsError."""
        values = req.header_all(PROOF_HEADER)
        if len(values) != 1:
            raise cl.ClaimsError("expected exactly one %s header" % PROOF_HEADER)
        data = cl.b64url_nopad_decode(values[0])
        c = cl.verify(data, PROOF_TYPE, job.device_public)
        if c["lease_id"] != job.lease_id:
            raise cl.ClaimsError("proof for lease %r, not %r" % (c["lease_id"], job.lease_id))
        if c["method"] != req.method:
            raise cl.ClaimsError("proof method %r for a %s" % (c["method"], req.method))
        if c["path"] != req.path:
            raise cl.ClaimsError("proof path %r for %r" % (c["path"], req.path))
        now = self.clock()
        if abs(c["ts"] - now) > PROOF_SKEW_MS:
            raise cl.ClaimsError("proof time %d is %d ms off" % (c["ts"], c["ts"] - now))
        if body_digest is None and "body_sha256" in c:
            raise cl.ClaimsError("GET proof carries body_sha256")
        if body_digest is not None and c.get("body_sha256") != body_digest:
            raise cl.ClaimsError("body_sha256 does not match the body")
        with self.lock:
            if c["nonce"] in job.nonces:
                raise cl.ClaimsError("proof nonce reused")
            job.nonces.add(c["nonce"])
        job.proofs.append(c)
        return c

    def handle(self, req):
        entry = req.log_entry()
        self.log.append(entry)
        job = self.jobs_by_path.get(req.path)
        if job is None:
            return net.Response(404, b"no such job")
        if req.method == "GET" and req.path == job.input_path:
            try:
                entry["proof"] = self.verify_proof(req, job, None)
            except cl.ClaimsError as e:
                return self.violation(req, str(e))
            if (req.header("Cache-Control") or "").lower() != "no-store":
                self.violations.append("input GET without Cache-Control: no-store")
            answer = job.input_answer
            if callable(answer):
                answer = answer(req)
            return answer or net.Response(200, job.input, content_type="application/octet-stream")
        if req.method == "PUT" and req.path == job.output_path:
            try:
                entry["proof"] = self.verify_proof(req, job, qs.sha256(req.body))
            except cl.ClaimsError as e:
                return self.violation(req, str(e))
            ctype = req.header("Content-Type")
            if ctype != job.output_type:
                self.violations.append("output PUT with Content-Type %r, expected %r"
                                       % (ctype, job.output_type))
            answer = job.output_answer
            if callable(answer):
                answer = answer(req)
            if answer is not None and not 200 <= answer.status < 300:
                return answer
            job.output = req.body
            job.output_content_type = ctype
            if job.output_delay:
                time.sleep(job.output_delay)
            job.output_acked_at = time.monotonic()
            job.got_output.set()
            return answer or net.Response(204)
        return net.Response(405, b"method not allowed")

    def input_knob(self, job, knob, seconds=5.0):
        """Serve the job's input with a misbehaviour (net.knob_response); None clears it."""
        job.input_answer = None if knob is None else net.knob_response(job.input, knob, seconds)

    def redirect(self, job, which, location, status=302):
        """Answer the job's input GET (which="input") or output PUT ("output"),
        after the proof check, with a redirect to `location` (another path,
        or another host such as http://127.0.0.2:PORT/...)."""
        resp = net.Response(status, b"", headers=[("Location", location)])
        if which == "input":
            job.input_answer = resp
        else:
            job.output_answer = resp

    def output_status(self, job, status):
        """Answer the job's output PUT with this status (after the proof check)."""
        job.output_answer = net.Response(status, b"")

    def wait_output(self, job, timeout=30):
        if not job.got_output.wait(timeout):
            raise AssertionError("no output uploaded for job %s" % job.job_id)
        return job.output

    def check_output(self, job, model_id, expected_items=None, max_seconds=None):
        return outputs.check_output(job.output_content_type, job.output, model_id,
                                    expected_items, max_seconds)

    def close(self):
        self.listener.close()


def now_ms():
    return int(time.time() * 1000)
