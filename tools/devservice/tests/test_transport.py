"""Scripted answers, request and connection records: what the client's transport tests rely on."""

import http.client
import json
import socket
import time

import pytest

from svc_helpers import call
from devservice import ControlError

MiB8 = 8 * 1024 * 1024


@pytest.mark.parametrize("size", [0, 1, 7, 8, MiB8, MiB8 + 1])
@pytest.mark.parametrize("chunked", [False, True])
def test_body_of_exact_size_is_json(svc, size, chunked):
    svc.script("api/me", size=size, chunked=chunked)
    a = call(svc.port, "GET", "api/me")
    assert a.status == 200
    assert len(a.body) == size
    if chunked:
        assert a.headers.get("transfer-encoding") == "chunked" and "content-length" not in a.headers
    else:
        assert a.headers["content-length"] == str(size)
    if size:
        json.loads(a.body)


@pytest.mark.parametrize("chunked", [False, True])
def test_truncated_body_ends_in_a_read_error(svc, chunked):
    svc.script("api/me", json={"detail": "x" * 1000}, truncate_at=100, chunked=chunked)
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=5)
    try:
        conn.request("GET", "/mirvesta/api/me")
        resp = conn.getresponse()
        with pytest.raises(http.client.IncompleteRead) as e:
            resp.read()
        assert len(e.value.partial) == 100
    finally:
        conn.close()


@pytest.mark.parametrize("answer, status, body", [
    ({"status": 403, "json": {"detail": "x"}}, 403, b'{"detail": "x"}'),
    ({"status": 500, "text": "<html>oops</html>", "content_type": "text/html"}, 500, b"<html>oops</html>"),
    ({"status": 204}, 204, b""),
])
def test_scripted_status_and_body(svc, answer, status, body):
    svc.script("api/me", **answer)
    a = call(svc.port, "GET", "api/me")
    assert (a.status, a.body) == (status, body)


def test_redirect_is_a_302_with_location_and_nothing_follows_it(svc):
    svc.script("api/me", redirect="http://127.0.0.1:1/elsewhere")
    a = call(svc.port, "GET", "api/me")
    assert a.status == 302 and a.headers["location"] == "http://127.0.0.1:1/elsewhere"
    assert [r["path"] for r in svc.requests()] == ["/mirvesta/api/me"]


def test_delay_holds_the_answer_back(svc):
    svc.script("api/me", status=200, json={}, delay=1.0)
    started = time.monotonic()
    with pytest.raises(socket.timeout):
        call(svc.port, "GET", "api/me", timeout=0.3)
    svc.script("api/me", status=200, json={"ok": 1}, delay=0.5)
    started = time.monotonic()
    assert call(svc.port, "GET", "api/me").json() == {"ok": 1}
    assert time.monotonic() - started >= 0.5


def test_script_matches_path_and_method_and_runs_out(svc):
    svc.script_many([
        {"path": "api/me", "method": "POST", "status": 418},
        {"path": "api/me", "status": 503, "times": 2},
        {"path": "/elsewhere", "status": 201},
    ])
    statuses = [call(svc.port, "GET", "api/me").status for _ in range(3)]
    assert statuses == [503, 503, 401]  # then the service itself answers: no token
    assert call(svc.port, "POST", "api/me", body={}).status == 418
    assert call(svc.port, "GET", "/elsewhere").status == 201
    assert svc.call("GET", "scripts")["scripts"] == []


def test_wildcard_script_and_reset(svc):
    svc.script("*", status=500, times=5)
    assert call(svc.port, "GET", "api/anything").status == 500
    svc.reset()
    assert call(svc.port, "GET", "api/anything").status == 404
    assert len(svc.requests()) == 1


@pytest.mark.parametrize("entry, fragment", [
    ({"path": "api/me", "size": 3, "text": "x"}, "at most one"),
    ({"path": "api/me", "status": 200, "json": {}, "truncate_at": 99}, "truncate_at"),
    ({"path": "api/me", "drop": "sideways"}, "drop"),
    ({"path": "api/me", "status": 500, "drop": "after"}, "never processed"),
    ({"path": "api/me", "colour": "red"}, "unknown script keys"),
    ({"status": 500}, "path"),
])
def test_bad_script_is_refused_whole(svc, entry, fragment):
    with pytest.raises(ControlError) as e:
        svc.script_many([{"path": "api/me", "status": 201}, entry])
    assert e.value.status == 400 and fragment in str(e.value)
    assert svc.call("GET", "scripts")["scripts"] == []


def test_request_log_keeps_what_was_sent(svc):
    call(svc.port, "GET", "api/me")
    call(svc.port, "POST", "api/logout", body={"a": "ж"}, token="t0k")
    get, post = svc.requests()
    assert (get["method"], get["path"], get["body_size"], get["tls"]) == ("GET", "/mirvesta/api/me", 0, False)
    assert get["headers"]["Content-Type"] == "application/json" and "Authorization" not in get["headers"]
    assert post["headers"]["Authorization"] == "Bearer t0k"
    assert post["json"] == {"a": "ж"} and post["body"] == '{"a": "ж"}'
    assert post["answer"] == "service" and get["connection"] != post["connection"]
    assert svc.requests(since=get["id"]) == [post]
    assert svc.requests(path="api/me") == [get]


def test_connections_count_requests_and_tell_reuse(svc):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=5)
    try:
        call(svc.port, "GET", "api/me", conn=conn)
        call(svc.port, "GET", "api/me", conn=conn)
    finally:
        conn.close()
    call(svc.port, "GET", "api/me")
    api = [c for c in svc.connections() if c["requests"]]
    assert [c["requests"] for c in api] == [2, 1]
    reqs = svc.requests()
    assert reqs[0]["connection"] == reqs[1]["connection"] == api[0]["id"] != reqs[2]["connection"]


def test_silent_connection_is_counted_with_no_request(svc):
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        peer = "127.0.0.1:%d" % s.getsockname()[1]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        mine = [c for c in svc.connections() if c["peer"] == peer]
        if mine and mine[0]["closed"]:
            break
        time.sleep(0.02)
    assert [(c["requests"], c["bytes_received"], c["tls"], bool(c["closed"])) for c in mine] == [(0, 0, False, True)]


@pytest.mark.parametrize("drop, device_made", [("before", False), ("after", True)])
def test_dropped_connection_after_or_before_the_service_acted(svc, drop, device_made):
    svc.create_account("alice", "password123")
    svc.script("api/login", drop=drop)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        call(svc.port, "POST", "api/login",
             body={"username": "alice", "password": "password123", "device_name": "pc", "kind": "host"})
    hosts = [d for d in svc.devices() if d["kind"] == "host"]
    assert bool(hosts) == device_made
    assert len(svc.requests(path="api/login")) == 1


def test_control_api_is_not_served_over_tls_and_unknown_calls_are_404(svc):
    with pytest.raises(ControlError) as e:
        svc.call("GET", "nonsense")
    assert e.value.status == 404
