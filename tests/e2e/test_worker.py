"""The background worker of the real client against the service stand-in."""
import json
import urllib.request

from wine_harness import wait_for

PASSWORD = "password-Secret-42"


def plain_login(service, username):
    """A session as an earlier sign-in would have left it, made at the service."""
    request = urllib.request.Request(
        service.base + "api/login", method="POST",
        data=json.dumps({"username": username, "password": PASSWORD,
                         "device_name": "Win7 · E2E", "kind": "host"}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.load(answer)


def test_stored_session_of_a_trusted_device_is_refreshed_bound_and_pulses(
        wine, profile, desktop, fresh_service):
    fresh_service.create_account("erin", PASSWORD)
    login = plain_login(fresh_service, "erin")
    device = login["device"]["id"]
    fresh_service.approve(device)
    wine.seal(profile.profile_dir / "session.dpapi",
              {"token": login["token"], "device_id": device, "username": "erin"})

    wine.start(profile)
    desktop.wait_main_window()
    # The first round binds the plain session to the device key, then reads the view.
    wait_for(lambda: fresh_service.requests(path="api/conversations/current"), 60,
             what="the first refresh")
    assert fresh_service.requests(path="api/auth/remembered/bind/begin")
    assert (profile.profile_dir / "identity.dpapi").exists()
    wait_for(lambda: fresh_service.pulses(), 30, what="a liveness pulse")
    pulse = fresh_service.pulses()[0]
    assert pulse["device_id"] == device
    assert pulse["platform"] == "windows"
    assert len(pulse["instance_id"]) == 32

    # Rounds go on every two seconds.
    seen = len(fresh_service.requests(path="api/conversations/current"))
    wait_for(lambda: len(fresh_service.requests(path="api/conversations/current")) > seen + 1, 30,
             what="further refreshes")


def test_untrusted_device_refreshes_without_pulse(wine, profile, desktop, fresh_service):
    fresh_service.create_account("fred", PASSWORD)
    login = plain_login(fresh_service, "fred")
    wine.seal(profile.profile_dir / "session.dpapi",
              {"token": login["token"], "device_id": login["device"]["id"], "username": "fred"})
    wine.start(profile)
    desktop.wait_main_window()
    # An unconfirmed device is not bound and never reaches the account view.
    wait_for(lambda: len(fresh_service.requests(path="api/me")) >= 2, 60, what="refreshes")
    assert not fresh_service.requests(path="api/conversations/current")
    assert not fresh_service.pulses()
