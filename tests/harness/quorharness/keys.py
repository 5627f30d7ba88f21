"""Where the test operator's tools and key material live."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)

import operator_keys  # noqa: E402

FIXTURES = operator_keys.FIXTURE_DIR
CA_CERT = os.path.join(FIXTURES, "ca.pem")
SERVER_CERT = os.path.join(FIXTURES, "server.pem")
SERVER_KEY = os.path.join(FIXTURES, "server.key.pem")
