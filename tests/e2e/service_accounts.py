"""Accounts and sessions made at the service stand-in, as an earlier sign-in would have left them."""
import json
import urllib.request

PASSWORD = "password-Secret-42"


def plain_login(service, username, password=PASSWORD, device_name="Win7 · E2E"):
    request = urllib.request.Request(
        service.base + "api/login", method="POST",
        data=json.dumps({"username": username, "password": password,
                         "device_name": device_name, "kind": "host"}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.load(answer)


def stored_session(wine, profile, service, username, approve=True, allow_status=False):
    """A new account whose device is signed in, in the profile's store; returns the device id."""
    service.create_account(username, PASSWORD)
    login = plain_login(service, username)
    device = login["device"]["id"]
    if approve:
        service.approve(device)
    wine.seal(profile.profile_dir / "session.dpapi",
              {"token": login["token"], "device_id": device, "username": username})
    if allow_status:
        wine.seal(profile.profile_dir / "permissions.dpapi", {"device_id": device, "status": True})
    return device
