"""pytest settings and shared fixtures of the binding's tests."""

import logging
import os
import random

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "dask_cluster: starts a Dask cluster of worker processes "
        "on loopback (deselect with -m \"not dask_cluster\")")


@pytest.fixture
def tmp_dir(tmp_path):
    """A fresh directory (str) for the test's tables."""
    return str(tmp_path)


@pytest.fixture
def path_in(tmp_dir):
    """path_in(name): the path of `name` in the test's directory."""
    return lambda name: os.path.join(tmp_dir, name)


@pytest.fixture(scope="session")
def random_entries():
    """random_entries(seed, count): distinct binary keys (zero bytes, shared
    prefixes) with values of 0 to 80 bytes, the same for the same seed."""
    def make(seed, count):
        rnd = random.Random(seed)
        keys = set()
        while len(keys) < count:
            keys.add(bytes(rnd.choice(b"\x00\x01ab\xff") for _ in
                           range(rnd.randrange(1, 12))))
        return [(k, bytes(rnd.randrange(256)
                          for _ in range(rnd.randrange(80)))) for k in keys]
    return make


@pytest.fixture
def warnings_of():
    """warnings_of(caplog): the messages of the WARNING and higher lines of
    logger "sstable" that `caplog` caught."""
    def messages(caplog):
        return [r.getMessage() for r in caplog.records
                if r.name == "sstable" and r.levelno >= logging.WARNING]
    return messages
