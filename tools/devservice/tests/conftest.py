import http.client
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from devservice import start_in_thread  # noqa: E402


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
    _service.settings(access_ttl=3600, audience="", context_ttl=60, result_retention=600)
    return _service


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def call(port, method, path, body=None, token=None, timeout=10, conn=None):
    """One API exchange; `path` is relative to the base address unless it starts with '/'."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
        conn.request(method, path if path.startswith("/") else "/mirvesta/" + path, body=data, headers=headers)
        resp = conn.getresponse()
        return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
    finally:
        if own:
            conn.close()
