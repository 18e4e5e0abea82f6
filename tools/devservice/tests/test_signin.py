"""Sign-in, sign-out, the account view and remembered sign-in as a device meets them."""

import re
import time

import pytest

from svc_helpers import PASSWORD, Device, call

LOGIN = {"username": "alice", "password": PASSWORD, "device_name": "Win7 · PC", "kind": "host"}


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


def test_conversation_list_holds_only_the_accounts_conversation_and_needs_trust(svc, account):
    svc.create_account("bob", "password456")
    session = plain_login(svc)
    token = session["token"]
    assert call(svc.port, "GET", "api/conversations", token=token).status == 403
    svc.approve(session["device"]["id"])
    listed = call(svc.port, "GET", "api/conversations", token=token)
    assert listed.status == 200 and listed.headers["content-type"].startswith("application/json")
    view = call(svc.port, "GET", "api/conversations/current", token=token).json()
    conv = account["conversation_id"]
    assert listed.json() == {"items": [{"id": conv, "conversation_id": conv, "title": view["thread_title"],
                                        "host_id": account["main_device"]}]}
    assert [(r["method"], r["answer"]) for r in svc.requests(path="api/conversations")] == [
        ("GET", "service"), ("GET", "service")]


def test_two_logins_are_two_devices(svc, account):
    assert plain_login(svc)["device"]["id"] != plain_login(svc)["device"]["id"]


@pytest.mark.parametrize("token", ["", "nonsense"])
@pytest.mark.parametrize("method, path", [("GET", "api/me"), ("GET", "api/conversations"),
                                          ("GET", "api/conversations/current"), ("POST", "api/logout")])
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


def test_bind_keeps_the_device_and_binds_its_key(svc, account):
    plain = plain_login(svc)
    device_id, token = plain["device"]["id"], plain["token"]
    svc.approve(device_id)
    dev = Device(svc.port)
    dev.request.update(device_id=device_id, device_name="Win7 · PC")
    assert dev.begin("bind").status == 401  # bind needs the session's bearer
    context, session = dev.sign_in("bind", token=token)
    assert context["device"] == session["device"]["id"] == device_id and session["device"]["trusted"] is True
    assert call(svc.port, "GET", "api/me", token=token).status == 401  # replaced by the remembered session
    assert [d["public_key"] for d in svc.devices() if d["id"] == device_id] == [dev.public_key]

    other = Device(svc.port)  # another key for the same device is refused
    other.request.update(device_id=device_id)
    assert other.begin("bind", token=session["token"]).status == 403


@pytest.mark.parametrize("purpose, change, extra, status", [
    ("login", {}, {"username": "alice", "password": "wrong-password"}, 401),
    ("login", {"device_id": "dev-1"}, {"username": "alice", "password": PASSWORD}, 400),
    ("login", {"public_key": "AAAA"}, {"username": "alice", "password": PASSWORD}, 400),
    ("login", {"result_key_hash": "AB" * 32}, {"username": "alice", "password": PASSWORD}, 400),
    ("login", {"request_id": "has space"}, {"username": "alice", "password": PASSWORD}, 400),
    ("login", {"device_kind": "main"}, {"username": "alice", "password": PASSWORD}, 400),
    ("login", {}, {"username": "alice", "password": PASSWORD, "colour": "red"}, 400),
    ("refresh", {"device_id": "dev-1", "auth_secret": "not-a-refresh-token"}, {}, 401),
    ("bind", {"device_id": "dev-1"}, {"username": "alice", "password": PASSWORD}, 400),
])
def test_begin_refusals(svc, account, purpose, change, extra, status):
    dev = Device(svc.port)
    a = dev.begin(purpose, extra, **change)
    assert a.status == status and a.json()["detail"]


def test_repeated_begin_gives_the_same_context_and_a_changed_one_conflicts(svc, account):
    dev = Device(svc.port)
    creds = {"username": "alice", "password": PASSWORD}
    first = dev.begin("login", creds).json()["context"]
    assert dev.begin("login", creds).json()["context"] == first
    assert dev.begin("login", creds, device_name="other").status == 409


@pytest.fixture
def begun(svc, account):
    dev = Device(svc.port)
    a = dev.begin("login", {"username": "alice", "password": PASSWORD})
    assert a.status == 200
    return dev, a.json()["context"]


def _proof_over_other_bytes(dev, context):
    import base64
    import json
    text = json.dumps(context).encode()  # same table, not its canonical text
    return {"body": base64.b64encode(text).decode(), "signature": base64.b64encode(dev.key.sign(text)).decode()}


@pytest.mark.parametrize("spoil, status", [
    (lambda dev, ctx: ({"proof": Device(0).sign(ctx)}), 403),                      # signed by another key
    (lambda dev, ctx: ({"proof": _proof_over_other_bytes(dev, ctx)}), 403),          # not the canonical text
    (lambda dev, ctx: ({"proof": dev.sign({**ctx, "device": "dev-x"})}), 403),       # another context
    (lambda dev, ctx: ({"result_key": "A" * 43}), 400),                              # key does not fit its hash
    (lambda dev, ctx: ({"auth_secret": "guess"}), 403),
    (lambda dev, ctx: ({"request_id": "win7-remember-unknown"}), 404),
    (lambda dev, ctx: ({"proof": {"body": "e30="}}), 400),
])
def test_finish_refusals_leave_no_session(svc, begun, spoil, status):
    dev, context = begun
    changes = spoil(dev, context)
    proof = changes.pop("proof", dev.sign(context))
    a = dev.finish(proof, **changes)
    assert a.status == status and a.json()["detail"]
    assert [d for d in svc.devices() if d["kind"] == "host"] == []
    # The honest finish still works afterwards.
    assert dev.finish(dev.sign(context)).status == 200


def test_finish_after_the_context_expired_is_refused(svc, account):
    svc.settings(context_ttl=0)
    dev = Device(svc.port)
    context = dev.begin("login", {"username": "alice", "password": PASSWORD}).json()["context"]
    assert context["expires"] == context["issued"]
    assert dev.finish(dev.sign(context)).status == 410


def test_lost_finish_and_lost_ack_replies_can_be_recovered(svc, begun):
    dev, context = begun
    proof = dev.sign(context)
    svc.script("api/auth/remembered/finish", drop="after")
    with pytest.raises(ConnectionError):
        dev.finish(proof)
    proof_hash = _hash(proof)
    recovered = dev.status_call("result", proof_hash)
    assert recovered.status == 200 and dev.open(recovered.json(), proof)["device"]["id"] == context["device"]
    again = dev.finish(proof)  # the same finish once more answers the same
    assert again.json() == recovered.json()
    assert dev.finish(Device(0).sign(context)).status == 409
    assert dev.status_call("result", "0" * 64).status == 403

    svc.script("api/auth/remembered/ack", drop="after")
    with pytest.raises(ConnectionError):
        dev.status_call("ack", proof_hash)
    assert dev.status_call("result", proof_hash).status == 200
    assert dev.status_call("ack", proof_hash).status == 200


def _hash(proof):
    import hashlib
    return hashlib.sha256(f"{proof['body']}.{proof['signature']}".encode()).hexdigest()


def test_result_before_finish_and_after_retention(svc, begun):
    dev, context = begun
    proof = dev.sign(context)
    assert dev.status_call("result", _hash(proof)).status == 409
    assert dev.finish(proof).status == 200
    svc.settings(result_retention=0)
    assert dev.status_call("ack", _hash(proof)).status == 200
    deadline = time.monotonic() + 3
    while dev.status_call("result", _hash(proof)).status == 200:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    assert dev.status_call("result", _hash(proof)).status == 404


def test_login_again_with_the_same_key_finds_the_same_device(svc, account):
    first = Device(svc.port)
    _, s1 = first.sign_in("login", {"username": "alice", "password": PASSWORD})
    second = Device(svc.port, key=first.key)
    _, s2 = second.sign_in("login", {"username": "alice", "password": PASSWORD})
    assert s1["device"]["id"] == s2["device"]["id"]
    assert len([d for d in svc.devices() if d["kind"] == "host"]) == 1


def test_overrides_make_the_service_misbehave_as_told(svc, account):
    svc.settings(context_skew=5, context_override={"version": 2}, session_override={"authority_changed": True},
                 answer_override={"device_id": "dev-other"})
    dev = Device(svc.port)
    context = dev.begin("login", {"username": "alice", "password": PASSWORD}).json()["context"]
    assert context["issued"] > time.time() + 3 and context["version"] == 2
    proof = dev.sign(context)
    answer = dev.finish(proof).json()
    assert answer["device_id"] == "dev-other" and context["device"] != "dev-other"
    assert dev.status_call("result", answer["proof_hash"]).json()["device_id"] == "dev-other"
    assert dev.open(answer, proof)["authority_changed"] is True


@pytest.mark.parametrize("body, status", [
    ({"device_id": "dev-nobody"}, 404),
    ({}, 400),
])
def test_approve_refusals(svc, body, status):
    from devservice import ControlError
    with pytest.raises(ControlError) as e:
        svc.call("POST", "devices/approve", body)
    assert e.value.status == status
