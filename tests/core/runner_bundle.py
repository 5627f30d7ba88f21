#!/usr/bin/python3
"""Writes what a runner-client test hands the built quor-runner: a key set of
the test operator, a small random-weight BERT bundle with its signed manifest,
the same manifest signed by a key that is not the registry's, and a batch of
texts.

usage: runner_bundle.py OUT_DIR TOOLS_DIR

OUT_DIR/keyset.cose, bert/ (the bundle files), bert.manifest.cose,
bert.hash (64 hex digits), foreign.manifest.cose, foreign.hash, batch.json
"""
import json
import os
import subprocess
import sys

OUT, TOOLS = sys.argv[1], sys.argv[2]
sys.path.insert(0, TOOLS)
import mint  # noqa: E402


def main():
    os.makedirs(OUT, exist_ok=True)
    bundle = os.path.join(OUT, "bert")
    subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "make_bert.py"), json.dumps([{"out": bundle, "seed": 7}])],
                   check=True)
    files = [mint.manifest_file(name, open(os.path.join(bundle, name), "rb").read())
             for name in sorted(os.listdir(bundle))]
    claims = mint.manifest_claims(model_id="bert-client", files=files, fmt="safetensors", runtime=mint.TENSOR_RUNTIME,
                                  input_format=mint.INPUT_EMBED)
    for name, signer in (("bert", "registry"), ("foreign", "dispatch")):
        manifest = mint.sign(claims, signer)
        open(os.path.join(OUT, name + ".manifest.cose"), "wb").write(manifest)
        open(os.path.join(OUT, name + ".hash"), "w").write(mint.model_hash(manifest).hex())
    open(os.path.join(OUT, "keyset.cose"), "wb").write(mint.mint_keyset())
    json.dump({"inputs": ["hello world", "the quick brown fox"]}, open(os.path.join(OUT, "batch.json"), "w"))


if __name__ == "__main__":
    main()
