"""pytest settings and shared fixtures of the binding's tests."""

import os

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
