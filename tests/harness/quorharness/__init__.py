"""The test operator: a fake account server, engine, model origin and job
storage that speak the agent's protocols, written independently of the C++
code so that a fault shared by our encoder and decoder cannot pass."""

from . import keys  # noqa: F401  (puts tests/tools on the import path)
