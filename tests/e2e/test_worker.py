"""The background worker of the real client against the service stand-in."""
from service_accounts import stored_session
from wine_harness import wait_for


def test_stored_session_of_a_trusted_device_is_refreshed_bound_and_pulses(
        wine, profile, desktop, fresh_service):
    device = stored_session(wine, profile, fresh_service, "erin")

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
    stored_session(wine, profile, fresh_service, "fred", approve=False)
    wine.start(profile)
    desktop.wait_main_window()
    # An unconfirmed device is not bound and never reaches the account view.
    wait_for(lambda: len(fresh_service.requests(path="api/me")) >= 2, 60, what="refreshes")
    assert not fresh_service.requests(path="api/conversations/current")
    assert not fresh_service.pulses()
