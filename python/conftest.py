"""pytest settings of the binding's tests."""


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "dask_cluster: starts a Dask cluster of worker processes "
        "on loopback (deselect with -m \"not dask_cluster\")")
