"""The device directory: network profile, device list, lifecycle actions under the generation
rule, a device's own settings, and the switches that make the directory inconsistent."""

import pytest

from svc_helpers import PASSWORD, Device, call, signed_in


@pytest.fixture
def pc(svc, account):
    return signed_in(svc)


@pytest.fixture
def laptop(svc, account):
    return signed_in(svc)


def directory(svc, dev):
    a = call(svc.port, "GET", "api/devices", token=dev.token)
    assert a.status == 200, a.body
    return {d["id"]: d for d in a.json()}


def lifecycle(svc, dev, target, action, generation):
    return call(svc.port, "POST", f"api/devices/{target}/lifecycle",
                body={"action": action, "expected_generation": generation}, token=dev.token)


def test_profile_and_directory_belong_to_one_network(svc, account, pc, laptop):
    profile = call(svc.port, "GET", "api/network/profile", token=pc.token).json()
    assert profile["id"] == account["network_id"] and profile["id"].startswith("network-") and profile["name"]
    listed = directory(svc, pc)
    assert set(listed) == {account["main_device"], pc.id, laptop.id}
    assert {d["network_id"] for d in listed.values()} == {profile["id"]}
    assert len({d["display_id"] for d in listed.values()}) == 3
    for d in listed.values():
        assert d["lifecycle_generation"] == 1 and d["access_state"] == "active" and d["revoked"] is False
        assert d["usage"] in ("personal", "shared") and isinstance(d["online"], bool) and d["name"]
    assert listed[account["main_device"]]["online"] is True
    svc.create_account("bob", PASSWORD)
    assert pc.id not in directory(svc, signed_in(svc, "bob"))
    assert call(svc.port, "GET", "api/devices", token="nonsense").status == 401


def test_switches_make_the_directory_inconsistent(svc, account, pc, laptop):
    svc.settings(network_override={"id": "net-alice"})
    assert call(svc.port, "GET", "api/network/profile", token=pc.token).json()["id"] == "net-alice"
    svc.update_device(laptop.id, set={"network_id": "network-other"})
    svc.update_device(account["main_device"], omit=["network_id"])
    listed = directory(svc, pc)
    assert listed[laptop.id]["network_id"] == "network-other"
    assert "network_id" not in listed[account["main_device"]]
    assert listed[pc.id]["network_id"] == account["network_id"]


# ----- lifecycle


@pytest.mark.parametrize("start, action, status, after", [
    ("active", "block", 200, "blocked"),
    ("blocked", "unblock", 200, "active"),
    ("active", "forget", 200, "forgotten"),
    ("forgotten", "restore", 200, "active"),
    ("active", "disconnect", 200, "active"),
    ("active", "unblock", 409, "active"),
    ("active", "restore", 409, "active"),
    ("blocked", "block", 409, "blocked"),
    ("forgotten", "forget", 409, "forgotten"),
])
def test_lifecycle_actions(svc, pc, laptop, start, action, status, after):
    if start != "active":
        svc.update_device(laptop.id, set={"access_state": start})
    a = lifecycle(svc, pc, laptop.id, action, 1)
    assert a.status == status, a.body
    seen = directory(svc, pc)[laptop.id]
    assert seen["access_state"] == after and seen["revoked"] is (after == "forgotten")
    assert seen["lifecycle_generation"] == (2 if status == 200 else 1)
    works = call(svc.port, "GET", "api/me", token=laptop.token).status == 200
    assert works is (start == "active" and (status != 200 or action not in ("block", "forget", "disconnect")))


def test_a_stale_generation_is_refused_and_changes_nothing(svc, pc, laptop):
    assert lifecycle(svc, pc, laptop.id, "block", 0).status == 409  # what a client sends when it has none
    assert lifecycle(svc, pc, laptop.id, "block", 1).status == 200
    stale = lifecycle(svc, pc, laptop.id, "unblock", 1)
    assert stale.status == 409 and "generation" in stale.json()["detail"]
    assert directory(svc, pc)[laptop.id]["access_state"] == "blocked"
    assert lifecycle(svc, pc, laptop.id, "unblock", 2).status == 200
    svc.update_device(laptop.id, bump_generation=True)  # changed elsewhere meanwhile
    assert lifecycle(svc, pc, laptop.id, "block", 3).status == 409
    assert lifecycle(svc, pc, laptop.id, "block", 4).status == 200


@pytest.mark.parametrize("body, status", [
    ({"action": "explode", "expected_generation": 1}, 400),
    ({"action": "block", "expected_generation": "1"}, 400),
    ({"action": "block", "expected_generation": 1.0}, 400),
    ({"action": "block", "expected_generation": True}, 400),
    ({"action": "block"}, 400),
    ({"action": "block", "expected_generation": 1, "reason": "x"}, 400),
])
def test_lifecycle_body_refusals(svc, pc, laptop, body, status):
    a = call(svc.port, "POST", f"api/devices/{laptop.id}/lifecycle", body=body, token=pc.token)
    assert a.status == status and a.json()["detail"]
    assert directory(svc, pc)[laptop.id]["lifecycle_generation"] == 1


def test_lifecycle_who_and_on_what(svc, account, pc, laptop):
    assert lifecycle(svc, pc, pc.id, "block", 1).status == 403
    assert lifecycle(svc, pc, account["main_device"], "block", 1).status == 403
    assert lifecycle(svc, pc, "dev-nobody", "block", 1).status == 404
    assert lifecycle(svc, pc, "bad%20id", "block", 1).status == 404
    newcomer = signed_in(svc, trusted=False)
    assert lifecycle(svc, newcomer, laptop.id, "block", 1).status == 403
    svc.create_account("bob", PASSWORD)
    assert lifecycle(svc, signed_in(svc, "bob"), laptop.id, "block", 1).status == 404
    assert directory(svc, pc)[laptop.id]["access_state"] == "active"


def test_a_blocked_device_cannot_sign_in_again(svc, pc, laptop):
    assert lifecycle(svc, pc, laptop.id, "block", 1).status == 200
    again = Device(svc.port, key=laptop.key)
    assert again.begin("login", {"username": "alice", "password": PASSWORD}).status == 403
    assert lifecycle(svc, pc, laptop.id, "unblock", 2).status == 200
    again = Device(svc.port, key=laptop.key)
    assert again.sign_in("login", {"username": "alice", "password": PASSWORD})[1]["device"]["id"] == laptop.id


# ----- settings of this device


SETTINGS = {"name": "ж" * 64, "usage": "shared", "platform": "windows", "form": "desktop"}


def test_settings_change_the_listed_device(svc, pc):
    a = call(svc.port, "POST", f"api/devices/{pc.id}/settings", body=SETTINGS, token=pc.token)
    assert a.status == 200, a.body
    seen = directory(svc, pc)[pc.id]
    assert (seen["name"], seen["usage"]) == ("ж" * 64, "shared")


@pytest.mark.parametrize("change", [{"name": "ж" * 65}, {"name": ""}, {"name": "   "}, {"usage": "family"},
                                    {"platform": "android"}, {"form": "phone"}, {"extra": 1}])
def test_settings_refusals(svc, pc, change):
    a = call(svc.port, "POST", f"api/devices/{pc.id}/settings", body={**SETTINGS, **change}, token=pc.token)
    assert a.status == 400 and a.json()["detail"]
    assert directory(svc, pc)[pc.id]["usage"] == "personal"


def test_settings_only_for_the_device_itself(svc, pc, laptop):
    assert call(svc.port, "POST", f"api/devices/{laptop.id}/settings", body=SETTINGS, token=pc.token).status == 403
    assert directory(svc, pc)[laptop.id]["usage"] == "personal"
