import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import shim_client  # noqa: E402


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A fresh copy of the fixture project (the worker writes nothing in it, so one copy per module)."""
    return shim_client.copy_fixture("shim_project", tmp_path_factory.mktemp("proj"))


@pytest.fixture
def fresh_project(tmp_path):
    return shim_client.copy_fixture("shim_project", tmp_path)


@pytest.fixture
def spawn():
    """Starts workers; every one of them is ended when the test ends."""
    started = []

    def start(root, *args, **kwargs):
        worker = shim_client.Worker(root, *args, **kwargs)
        started.append(worker)
        return worker

    yield start
    for worker in started:
        worker.kill()
