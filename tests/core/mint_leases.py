#!/usr/bin/python3
"""Writes lease envelopes signed with the test operator's keys, valid now.

usage: mint_leases.py OUT_DIR TOOLS_DIR SPECS_JSON
SPECS_JSON: a list of {"name": file name, "signer": key name (default
"dispatch"), "model_hash_hex": ..., other lease claims}; deadlines are given
relative to now in "deadline_in_ms". Also writes OUT_DIR/now (the time used).
"""
import json
import os
import sys
import time

OUT, TOOLS, SPECS = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
sys.path.insert(0, TOOLS)
import mint  # noqa: E402

now = int(time.time() * 1000)
for spec in SPECS:
    spec = dict(spec)
    name = spec.pop("name")
    signer = spec.pop("signer", "dispatch")
    if "model_hash_hex" in spec:
        spec["model_hash"] = bytes.fromhex(spec.pop("model_hash_hex"))
    spec["deadline"] = now + spec.pop("deadline_in_ms", 3_600_000)
    spec["issued_at"] = now - 1000
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(mint.sign(mint.lease_claims(**spec), signer))
with open(os.path.join(OUT, "now"), "w") as f:
    f.write(str(now))
