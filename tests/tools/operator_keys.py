"""The test operator's committed keys (tests/fixtures/test-operator/)."""

import os

import quor_sign

FIXTURE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "..", "fixtures", "test-operator"))

PURPOSES = ("meter", "updater", "dispatch", "registry", "benchmark")
KEY_FILES = ("root1", "root2") + PURPOSES

# Validity window of every working key in the standard key set, in ms since
# the epoch: 2023-11-14 to 2100-01-01.
KEY_NOT_BEFORE = 1_700_000_000_000
KEY_NOT_AFTER = 4_102_444_800_000


def working_kid(purpose):
    return "test-%s-1" % purpose


class OperatorKeys:
    """The two roots and one working key per purpose."""

    def __init__(self, directory=FIXTURE_DIR):
        self.directory = directory
        self._cache = {}

    def _load(self, name, kid):
        if name not in self._cache:
            self._cache[name] = quor_sign.SigningKey.load(
                os.path.join(self.directory, name + ".pem"), kid)
        return self._cache[name]

    def root(self, index):
        return self._load("root%d" % index, "test-root-%d" % index)

    def working(self, purpose):
        assert purpose in PURPOSES, purpose
        return self._load(purpose, working_kid(purpose))

    def named(self, name):
        """A key by name: root1, root2 or a purpose; else a PEM file path."""
        if name in ("root1", "root2"):
            return self.root(int(name[-1]))
        if name in PURPOSES:
            return self.working(name)
        return quor_sign.SigningKey.load(name)

    def roots_b64(self):
        return [quor_sign.spki_b64(self.root(i).public) for i in (1, 2)]

    def path(self, name):
        return os.path.join(self.directory, name)

    @property
    def ca_cert(self):
        return self.path("ca.pem")

    @property
    def server_cert(self):
        return self.path("server.pem")

    @property
    def server_key(self):
        return self.path("server.key.pem")
