"""Each TLS profile fails a strict client for exactly its own reason, and no other."""

import http.client
import socket
import ssl
import time
import warnings

import pytest

from devservice.certs import WRONG_HOST


def client_context(cafile, *, check_host=True, old=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    ctx.check_hostname = check_host
    if old:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    return ctx


def get_me(port, ctx, host="localhost"):
    conn = http.client.HTTPSConnection(host, port, context=ctx, timeout=5)
    try:
        conn.request("GET", "/mirvesta/api/me")
        resp = conn.getresponse()
        resp.read()
        return resp.status, conn.sock.version()
    finally:
        conn.close()


@pytest.fixture(scope="module")
def listeners(_service):
    ports = {p: _service.start_tls(p)["port"] for p in ("good", "unrelated-root", "wrong-host", "expired", "old-tls")}
    yield ports
    for port in ports.values():
        _service.close_tls(port)


@pytest.fixture(scope="module")
def ca(_service):
    return _service.ca()


@pytest.mark.parametrize("profile, fault", [
    ("unrelated-root", "unable to get local issuer certificate"),
    ("wrong-host", "Hostname mismatch"),
    ("expired", "certificate has expired"),
])
def test_bad_profiles_fail_verification_for_their_own_reason(svc, listeners, ca, profile, fault):
    with pytest.raises(ssl.SSLCertVerificationError, match=fault):
        get_me(listeners[profile], client_context(ca["root_pem"]))


@pytest.mark.parametrize("profile, root, host, check_host", [
    ("good", "root_pem", "localhost", True),
    ("good", "root_pem", "127.0.0.1", True),
    # Apart from their one fault the other chains are sound:
    ("unrelated-root", "unrelated_root_pem", "localhost", True),
    ("wrong-host", "root_pem", "localhost", False),
])
def test_sound_chains_verify_from_the_root_alone(svc, listeners, ca, profile, root, host, check_host):
    # The client holds only the root, so success also shows the intermediate is served.
    status, version = get_me(listeners[profile], client_context(ca[root], check_host=check_host), host)
    assert status == 401 and version in ("TLSv1.2", "TLSv1.3")
    (req,) = svc.requests()
    assert req["tls"] is True and req["listener"] == listeners[profile]


def test_wrong_host_certificate_names_only_the_other_host(listeners, ca):
    ctx = client_context(ca["root_pem"], check_host=False)
    with socket.create_connection(("127.0.0.1", listeners["wrong-host"]), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            names = tls.getpeercert()["subjectAltName"]
    assert names == (("DNS", WRONG_HOST),)


def test_old_tls_offers_only_tls_1_0_and_1_1(svc, listeners, ca):
    port = listeners["old-tls"]
    with pytest.raises(ssl.SSLError):
        get_me(port, client_context(ca["root_pem"]))
    status, version = get_me(port, client_context(ca["root_pem"], old=True))
    assert (status, version) == (401, "TLSv1.1")
    records = svc.connections(listener=port)
    assert [c["handshake"] for c in records] == ["failed", "ok"]
    assert records[1]["tls_version"] == "TLSv1.1"


def wait_closed(svc, port, count):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        records = svc.connections(listener=port)
        if len(records) == count and all(c["closed"] for c in records):
            return records
        time.sleep(0.02)
    raise AssertionError(f"connections did not close: {svc.connections(listener=port)}")


def test_refusal_after_handshake_leaves_a_connection_without_a_request(svc, listeners):
    # What a client does that checks the chain itself after the handshake: it hangs up at once.
    port = listeners["unrelated-root"]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2  # Windows 7 speaks 1.2
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost"):
            pass
    (rec,) = wait_closed(svc, port, 1)
    assert (rec["handshake"], rec["tls_version"], rec["requests"], rec["bytes_received"]) == ("ok", "TLSv1.2", 0, 0)
    assert svc.requests() == []


def test_two_calls_on_one_tls_connection(svc, listeners, ca):
    port = listeners["good"]
    conn = http.client.HTTPSConnection("localhost", port, context=client_context(ca["root_pem"]), timeout=5)
    try:
        for _ in range(2):
            conn.request("GET", "/mirvesta/api/me")
            conn.getresponse().read()
    finally:
        conn.close()
    (rec,) = wait_closed(svc, port, 1)
    assert rec["requests"] == 2 and rec["tls"] is True


def test_control_api_answers_only_on_plain_http(svc, listeners, ca):
    conn = http.client.HTTPSConnection("localhost", listeners["good"], context=client_context(ca["root_pem"]),
                                       timeout=5)
    try:
        conn.request("POST", "/_devservice/reset", body=b"{}")
        assert conn.getresponse().status == 404
    finally:
        conn.close()
