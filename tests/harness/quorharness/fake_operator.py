"""The whole fake operator in one object: account server, engine with its
origin, job storage, the key set, published models and jobs."""

import os
import time
import uuid

from . import keys  # noqa: F401
from .account import AccountServer
from .engine import Engine
from .storage import Storage
from . import outputs
import mint
from mint import TENSOR_RUNTIME
import quor_sign as qs

# Ports of the test-operator build's built-in endpoints (the build passes its
# own through the environment); every scenario runs in its own network
# namespace, so fixed ports never collide.
ENGINE_PORT = int(os.environ.get("QUOR_HARNESS_ENGINE_PORT", "47902"))
ACCOUNT_PORT = int(os.environ.get("QUOR_HARNESS_ACCOUNT_PORT", "47901"))
STORAGE_PORT = int(os.environ.get("QUOR_HARNESS_STORAGE_PORT", "47904"))

INPUT_TYPE_OUTPUT = {mint.INPUT_FLAC: outputs.TRANSCRIPT, mint.INPUT_EMBED: outputs.EMBED_RESULT}


class Model:
    def __init__(self, model_id, version, manifest, model_hash, files):
        self.model_id = model_id
        self.version = version
        self.manifest = manifest
        self.model_hash = model_hash
        self.files = files


class Job:
    """One job as the operator knows it: offer, lease envelope, storage."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


class Operator:
    """Start with `with Operator() as op:`; ports 0 pick free ports (for
    tests that run outside a network namespace). storage_tls serves job
    inputs and outputs over HTTPS (test CA) instead of plain HTTP;
    storage_tls12_only does so over TLS 1.2 alone."""

    def __init__(self, engine_port=ENGINE_PORT, account_port=ACCOUNT_PORT,
                 storage_port=STORAGE_PORT, clock_skew_ms=0, engine_tls12_only=False,
                 storage_tls=False, storage_tls12_only=False):
        self.clock_skew_ms = clock_skew_ms
        self.harness_violations = []   # faults seen by helpers (an agent that died early)
        self.agents = []               # agents started for this operator
        self.devices = {}
        self.models = {}
        self.keyset_bytes = mint.mint_keyset(issued_at=self.clock())
        self.account = AccountServer(account_port, self)
        self.engine = Engine(engine_port, self.clock, self.devices, tls12_only=engine_tls12_only)
        self.storage = Storage(storage_port, self.clock, tls=storage_tls or storage_tls12_only,
                               tls12_only=storage_tls12_only)

    def clock(self):
        """The operator's time in ms since the epoch."""
        return int(time.time() * 1000) + self.clock_skew_ms

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for agent in self.agents:
            agent.stop()
        for part in (self.engine, self.account, self.storage):
            part.close()

    @property
    def violations(self):
        """Every protocol fault any part of the operator has seen."""
        out = list(self.harness_violations)
        out += ["account: " + v for v in self.account.violations]
        out += ["storage: " + v for v in self.storage.violations]
        for i, sess in enumerate(self.engine.all_sessions):
            out += ["engine session %d: %s" % (i + 1, v) for v in sess.violations]
        return out

    # -- devices and keys

    def register_device(self, public, device_id=None):
        device_id = device_id or str(uuid.uuid4())
        self.devices[device_id] = public
        return device_id

    def set_keyset(self, **kw):
        """Replace the key set the account server hands out (mint.keyset_claims
        arguments, plus signer=)."""
        signer = kw.pop("signer", "root1")
        kw.setdefault("issued_at", self.clock())
        self.keyset_bytes = mint.sign(mint.keyset_claims(**kw), signer)
        return self.keyset_bytes

    # -- models

    def publish_model(self, model_id, files, version="1", fmt="safetensors", runtime=TENSOR_RUNTIME,
                      input_format=mint.INPUT_EMBED, serve=True, **manifest_kw):
        entries = [mint.manifest_file(p, data) for p, data in files.items()]
        claims = mint.manifest_claims(model_id=model_id, files=entries, fmt=fmt, runtime=runtime,
                                      input_format=input_format, version=version,
                                      issued_at=self.clock(), **manifest_kw)
        manifest = mint.sign(claims, "registry")
        model = Model(model_id, version, manifest, mint.model_hash(manifest), dict(files))
        self.models[model_id] = model
        if serve:
            self.engine.serve_model(model_id, version, manifest, files)
        return model

    # -- jobs

    def new_job(self, device_id, model, input_bytes, input_format=mint.INPUT_EMBED,
                unit_type="token", language=None, lease_ms=120_000, est_units=1,
                signer="dispatch", **envelope_kw):
        """A job for the device; `signer` names the key that signs the lease
        envelope (a key of another purpose, such as "registry", makes an
        envelope the agent must refuse); envelope_kw overrides claims."""
        job_id, lease_id = str(uuid.uuid4()), str(uuid.uuid4())
        public = self.devices[device_id]
        stored = self.storage.add_job(job_id, lease_id, public, input_bytes,
                                      INPUT_TYPE_OUTPUT.get(input_format, outputs.EMBED_RESULT))
        now = self.clock()
        claims = mint.lease_claims(
            job_id=job_id, lease_id=lease_id, device_id=device_id,
            device_key_id=qs.device_key_id(public), model_id=model.model_id,
            model_hash=model.model_hash, input_sha256=qs.sha256(input_bytes),
            input_format=input_format, input_bytes=len(input_bytes), unit_type=unit_type,
            issued_at=now, deadline=now + lease_ms, language=language)
        claims.update(envelope_kw)
        envelope = mint.sign(claims, signer)
        return Job(job_id=job_id, lease_id=lease_id, device_id=device_id,
                   model_id=model.model_id, model_hash=model.model_hash, est_units=est_units,
                   envelope=envelope, claims=claims, deadline=claims["deadline"],
                   input_url=self.storage.input_url(stored),
                   output_url=self.storage.output_url(stored), stored=stored)

    def new_workload(self, device_id, model, bundle, min_duration_s=1200, lifetime_ms=3 * 3600_000,
                     **kw):
        public = self.devices[device_id]
        now = self.clock()
        claims = mint.workload_claims(
            benchmark_id=str(uuid.uuid4()), device_id=device_id,
            device_key_id=qs.device_key_id(public), model_id=model.model_id,
            model_hash=model.model_hash, bundle_sha256=qs.sha256(bundle), nonce=os.urandom(32),
            min_duration_s=min_duration_s, issued_at=now, expires_at=now + lifetime_ms)
        claims.update(kw)
        return claims, mint.sign(claims, "benchmark")
