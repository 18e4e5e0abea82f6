"""Sign-in, sign-out, the account view and remembered sign-in as a device meets them."""

import re
import time

import pytest

from conftest import Device, call

PASSWORD = "password123"
LOGIN = {"username": "alice", "password": PASSWORD, "device_name": "Win7 · PC", "kind": "host"}


@pytest.fixture
def account(svc):
    return svc.create_account("alice", PASSWORD)


def plain_login(svc):
    a = call(svc.port, "POST", "api/login", body=LOGIN)
    assert a.status == 200, a.body
    return a.json()


# ----- plain sign-in


@pytest.mark.parametrize("change, status", [
    ({"password": "password124"}, 401),
    ({"username": "bob"}, 401),
    ({"kind": "main"}, 400),
    ({"device_name": "ж" * 65}, 400),
])
def test_login_refusals_carry_a_detail(svc, account, change, status):
    a = call(svc.port, "POST", "api/login", body={**LOGIN, **change})
    assert a.status == status and a.json()["detail"]
    assert [d["kind"] for d in svc.devices()] == ["main"]


def test_login_device_waits_for_the_owner_then_sees_the_conversation(svc, account):
    session = plain_login(svc)
    token, device = session["token"], session["device"]
    assert session["username"] == "alice" and device["trusted"] is False and device["name"] == "Win7 · PC"
    me = call(svc.port, "GET", "api/me", token=token).json()
    assert (me["id"], me["trusted"], me["name"]) == (device["id"], False, "Win7 · PC")
    assert call(svc.port, "GET", "api/conversations/current", token=token).status == 403

    svc.approve(device["id"])
    assert call(svc.port, "GET", "api/me", token=token).json()["trusted"] is True
    view = call(svc.port, "GET", "api/conversations/current", token=token).json()
    assert re.fullmatch(r"[0-9a-f]{32}", view["conversation_id"]) and view["conversation_id"] == account["conversation_id"]
    assert view["host_id"] == account["main_device"] and view["messages"] == []


def test_two_logins_are_two_devices(svc, account):
    assert plain_login(svc)["device"]["id"] != plain_login(svc)["device"]["id"]


@pytest.mark.parametrize("token", ["", "nonsense"])
@pytest.mark.parametrize("method, path", [("GET", "api/me"), ("GET", "api/conversations/current"),
                                          ("POST", "api/logout")])
def test_calls_without_a_valid_token_are_401(svc, account, token, method, path):
    a = call(svc.port, method, path, body={} if method == "POST" else None, token=token)
    assert a.status == 401 and a.json()["detail"]


def test_logout_ends_the_token_and_a_second_logout_is_401(svc, account):
    token = plain_login(svc)["token"]
    assert call(svc.port, "POST", "api/logout", body={}, token=token).json() == {}
    assert call(svc.port, "GET", "api/me", token=token).status == 401
    assert call(svc.port, "POST", "api/logout", body={}, token=token).status == 401


def test_expired_access_token_is_401(svc, account):
    svc.settings(access_ttl=1)
    session = plain_login(svc)
    assert session["access_expires"] - time.time() <= 1
    deadline = time.monotonic() + 3
    while call(svc.port, "GET", "api/me", token=session["token"]).status == 200:
        assert time.monotonic() < deadline
        time.sleep(0.1)


def test_unknown_paths_and_methods(svc):
    assert call(svc.port, "GET", "api/nothing").status == 404
    assert call(svc.port, "GET", "api/login").status == 405
    assert call(svc.port, "POST", "api/login", body=[1]).status == 400


# ----- remembered sign-in


def test_remembered_login_from_begin_to_ack(svc, account):
    dev = Device(svc.port)
    context, session = dev.sign_in("login", {"username": "alice", "password": PASSWORD})
    assert set(context) == {"kind", "version", "purpose", "audience", "request_id", "public_key",
                            "result_key_hash", "device", "network", "issued", "expires"}
    assert (context["kind"], context["version"], context["purpose"]) == ("remembered-session", 1, "login")
    assert context["audience"] == svc.base
    for key in ("request_id", "public_key", "result_key_hash"):
        assert context[key] == dev.request[key]
    assert context["network"] == account["network_id"]
    assert context["issued"] <= time.time() < context["expires"] and context["expires"] - context["issued"] == 60

    assert session["device"]["id"] == context["device"] and session["device"]["trusted"] is False
    assert session["network_id"] == account["network_id"] and session["username"] == "alice"
    assert session["remembered"] is True and session["authority_changed"] is False
    assert session["token"] and session["refresh_token"] and isinstance(session["access_expires"], int)
    me = call(svc.port, "GET", "api/me", token=session["token"]).json()
    assert me["id"] == context["device"]
    (made,) = [d for d in svc.devices() if d["kind"] == "host"]
    assert (made["id"], made["public_key"], made["trusted"]) == (context["device"], dev.public_key, False)


def test_audience_is_the_address_the_client_used(svc, account, ca_dir):
    import http.client
    import json
    import ssl

    tls = svc.start_tls("good")
    try:
        ctx = ssl.create_default_context(cafile=str(ca_dir / "root.pem"))
        conn = http.client.HTTPSConnection("localhost", tls["port"], context=ctx, timeout=5)
        body = {**Device(svc.port).request, "username": "alice", "password": PASSWORD}
        conn.request("POST", "/mirvesta/api/auth/remembered/login/begin", body=json.dumps(body))
        context = json.loads(conn.getresponse().read())["context"]
        conn.close()
    finally:
        svc.close_tls(tls["port"])
    assert context["audience"] == tls["base"] == f"https://localhost:{tls['port']}/mirvesta/"
    svc.settings(audience="https://service.example/mirvesta/")
    assert Device(svc.port).begin("login", {"username": "alice", "password": PASSWORD}).json()["context"][
        "audience"] == "https://service.example/mirvesta/"


def test_refresh_rotates_both_tokens(svc, account):
    svc.settings(access_ttl=5)
    dev = Device(svc.port)
    first, old = dev.sign_in("login", {"username": "alice", "password": PASSWORD})
    assert old["access_expires"] - time.time() <= 5

    again = Device(svc.port, key=dev.key)
    again.request.update(auth_secret=old["refresh_token"], device_id=old["device"]["id"],
                         device_name="Мой компьютер Windows7")
    context, new = again.sign_in("refresh")
    assert context["purpose"] == "refresh" and context["device"] == old["device"]["id"]
    assert new["device"]["id"] == old["device"]["id"] and new["refresh_token"] != old["refresh_token"]
    assert call(svc.port, "GET", "api/me", token=old["token"]).status == 401
    assert call(svc.port, "GET", "api/me", token=new["token"]).status == 200

    stale = Device(svc.port, key=dev.key)
    stale.request.update(auth_secret=old["refresh_token"], device_id=old["device"]["id"])
    assert stale.begin("refresh").status == 401
