"""The Access tab: the local user allows the network's desktop actions one
category at a time, and the main device's signed commands run only then."""
import json

from wine_harness import wait_for
from window_person import click, control

APPS, BROWSER, AUDIO, LOCK = 250, 251, 252, 253
PAGE = "https://example.org/velkoran?x=1"


def paired_device(service):
    return next(d["id"] for d in service.devices() if d["name"].startswith("Win7"))


def tick(desktop, box_id, checked=True):
    click(desktop, 231)
    click(desktop, box_id)
    desktop.wait_controls(lambda m, cs: control(cs, box_id)["checked"] == checked,
                          f"box {box_id} {'ticked' if checked else 'cleared'}")


def final(job):
    state = job["states"][-1]
    return state["state"], state["detail"]


def test_a_ticked_category_lets_its_signed_commands_through(
        wine, profile, desktop, chatting, opened):
    device = paired_device(chatting)
    chatting.relay_wait_session(device, timeout=90)
    # Not allowed yet: refused before anything is journaled.
    state, detail = final(chatting.relay_desktop(device, "browser.open", PAGE))
    assert (state, detail) == ("failed", "desktop_local_permission_denied")

    tick(desktop, BROWSER)
    store = next((profile.profile_dir / "accounts").iterdir())
    record = wine.unseal(store / "desktop-permissions.dpapi")
    assert record["device_id"] == device and record["grants"]["browser"] is True

    state, _ = final(chatting.relay_desktop(device, "browser.open", PAGE))
    assert state == "completed"
    wait_for(lambda: opened.exists() and PAGE in opened.read_text(encoding="utf-8"), 30,
             what="the page handed to the https handler")
    # Signed by the owner's root key instead of the main device's: refused.
    assert final(chatting.relay_desktop(device, "browser.open", PAGE, fault="root_key")) == \
        ("failed", "bad_signature")
    assert opened.read_text(encoding="utf-8").splitlines() == [PAGE]

    # Programs: notepad is there under Wine, Solitaire is not.
    tick(desktop, APPS)
    assert final(chatting.relay_desktop(device, "app.launch", "notepad"))[0] == "completed"
    wait_for(lambda: any(w["title"].endswith("Notepad") or "Блокнот" in w["title"]
                         for w in wine.windows()), 30, what="notepad's window")
    state, detail = final(chatting.relay_desktop(device, "app.launch", "solitaire"))
    assert state == "failed" and '"code":"native_action_failed"' in detail


def test_a_permission_that_cannot_be_saved_is_switched_off(wine, profile, desktop, chatting):
    store = next((profile.profile_dir / "accounts").iterdir())
    # A directory where the record goes: the record cannot be replaced.
    (store / "desktop-permissions.dpapi").mkdir()
    click(desktop, 231)
    click(desktop, LOCK)
    box = desktop.wait_box()
    assert box["text"] == "Разрешение не сохранено; действие запрещено"
    desktop.dismiss_boxes()
    desktop.wait_controls(lambda m, cs: not control(cs, LOCK)["checked"], "the box cleared")
    device = paired_device(chatting)
    chatting.relay_wait_session(device, timeout=90)
    assert final(chatting.relay_desktop(device, "screen.lock")) == \
        ("failed", "desktop_local_permission_denied")


def test_media_key_and_screen_lock(wine, profile, desktop, chatting, tmp_path):
    device = paired_device(chatting)
    chatting.relay_wait_session(device, timeout=90)
    tick(desktop, AUDIO)
    events = tmp_path / "keys.jsonl"
    recorder = wine.record_keys(events, 30)
    assert final(chatting.relay_desktop(device, "audio.key", "volume_up"))[0] == "completed"
    recorder.wait(60)
    seen = [json.loads(line) for line in events.read_text().splitlines() if '"vk"' in line]
    # VK_VOLUME_UP pressed and released, nothing else.
    assert seen == [{"vk": 175, "up": False}, {"vk": 175, "up": True}]

    # Wine's LockWorkStation is a stub that reports failure: the command ends
    # "failed" with the journal's code, and nothing runs twice (on Windows the
    # screen locks; the executor's handling of both answers is tested natively).
    tick(desktop, LOCK)
    state, detail = final(chatting.relay_desktop(device, "screen.lock"))
    record = json.loads(detail)
    assert (state, record["state"], record["code"]) == ("failed", "failed", "native_action_failed")


def test_a_category_cleared_during_a_running_command_waits_for_it(wine, profile, desktop, chatting):
    device = paired_device(chatting)
    session = chatting.relay_wait_session(device, timeout=90)["id"]
    tick(desktop, AUDIO)
    # The command's authority refresh is held back, so the command is still
    # running when the box is cleared; the window must wait for it rather than
    # change the permission underneath it.
    chatting.script("api/me", method="GET", times=3, delay=8)
    sent = chatting.relay_desktop_command(session, action="audio.key", value="mute")
    job_id = sent["frame"]["job_id"]
    chatting.relay_wait_job(job_id, states=("accepted",), timeout=30)
    click(desktop, AUDIO)
    job = chatting.relay_wait_job(job_id, timeout=60)
    assert final(job)[0] == "completed", job
    desktop.wait_controls(lambda m, cs: not control(cs, AUDIO)["checked"], "the box cleared")
    assert final(chatting.relay_desktop(device, "audio.key", "mute")) == \
        ("failed", "desktop_local_permission_denied")
