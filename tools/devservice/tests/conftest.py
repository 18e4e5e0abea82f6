import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from devservice import start_in_thread  # noqa: E402
from devservice.state import SETTINGS_DEFAULTS  # noqa: E402
from relay_helpers import Dev  # noqa: E402
from svc_helpers import PASSWORD  # noqa: E402


@pytest.fixture(scope="session")
def ca_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("ca")


@pytest.fixture(scope="session")
def _service(ca_dir):
    svc = start_in_thread(port=0, ca_dir=ca_dir)
    yield svc
    svc.stop()


@pytest.fixture
def svc(_service):
    """One stand-in for the whole run, emptied before each test."""
    _service.reset()
    _service.settings(**SETTINGS_DEFAULTS)
    return _service


@pytest.fixture
def account(svc):
    return svc.create_account("alice", PASSWORD)


@pytest.fixture
def dev(svc, account):
    return Dev(svc, account)
