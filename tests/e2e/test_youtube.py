"""YouTube commands from the network's main device open this PC's default browser at most once per
command. In the test prefix the https handler is a recorder that appends the address it gets to a
file, so that no real browser starts."""
import hashlib
import json
import time

from service_accounts import stored_session
from wine_harness import wait_for, windows_path

WATCH = "https://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1"
RESULTS = ("https://www.youtube.com/results?search_query="
           "%D0%BA%D0%B0%D0%BA+%D0%B4%D0%B5%D0%BB%D0%B0+%D1%81%D0%B5%D0%B3%D0%BE%D0%B4%D0%BD%D1%8F")


def lines(path):
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


def start_client(wine, profile, desktop, svc, device, allow_youtube):
    if allow_youtube:
        wine.seal(profile.profile_dir / "youtube-permission.dpapi", {"device_id": device, "youtube": True})
    wine.start(profile)
    desktop.wait_main_window()
    return svc.relay_wait_session(device, timeout=90)


def final(job):
    return [f"{s['state']}:{s['detail']}" for s in job["states"]][-1]


def journal_record(wine, profile, device, action_id):
    path = profile.profile_dir / "youtube-actions" / device / f"{action_id}.dpapi"
    unsealed = wine.probe("unseal", windows_path(path))
    assert unsealed.returncode == 0, unsealed
    return json.loads(unsealed.stdout)


def test_one_command_opens_one_address_once(wine, profile, desktop, fresh_service, opened):
    svc = fresh_service
    device = stored_session(wine, profile, svc, "yara")
    session = start_client(wine, profile, desktop, svc, device, allow_youtube=True)

    job = svc.relay_youtube(device, video_id="dQw4w9WgXcQ", command_id="yt-1")
    assert [s["state"] for s in job["states"]] == ["accepted", "completed"], job["states"]
    assert job["states"][0]["detail"] == "Проверка команды YouTube"
    done = job["states"][-1]
    assert done["detail_canonical"] and done["problems"] == []
    # The digest binds this device, the request as sent (its keys already in order) and the sender.
    hashed = {"device": device, "request": json.loads(job["command"]["text"]),
                   "sender": job["command"]["sender_id"]}
    digest = hashlib.sha256(json.dumps(hashed, separators=(",", ":")).encode()).hexdigest()
    assert done["detail_json"] == {
        "schema": 1, "action_id": "yt-1", "device_id": device, "app_version": "win7-control-0.8.1+11",
        "ai_started": False, "action": "youtube.open", "url": WATCH, "request_sha256": digest,
        "state": "completed", "open_requested": True, "playback_verified": False}
    wait_for(lambda: lines(opened), 30, what="the handler to record the address")
    assert journal_record(wine, profile, device, "yt-1") == done["detail_json"]

    # The very same command again: the stored record, nothing opened.
    again = svc.relay_command(session["id"], command_id="yt-1", text=job["command"]["text"])
    repeat = svc.relay_wait_job(again["frame"]["job_id"], timeout=30)
    assert final(repeat) == f"completed:{done['detail']}"
    # The same id with another request is refused.
    other = svc.relay_youtube_command(session["id"], video_id="aaaaaaaaaaa", command_id="yt-1")
    assert final(svc.relay_wait_job(other["frame"]["job_id"], timeout=30)) == "failed:action_id_payload_changed"

    searched = svc.relay_youtube(device, query="как дела сегодня", command_id="yt-2")
    assert searched["state"] == "completed", searched["states"]
    assert searched["states"][-1]["detail_json"]["url"] == RESULTS
    wait_for(lambda: len(lines(opened)) == 2, 30, what="the search to be recorded")
    time.sleep(3)  # a second opening of yt-1 would have arrived by now
    assert lines(opened) == [WATCH, RESULTS]


def test_without_the_permission_nothing_opens(wine, profile, desktop, fresh_service, opened):
    svc = fresh_service
    device = stored_session(wine, profile, svc, "zoya")
    start_client(wine, profile, desktop, svc, device, allow_youtube=False)

    job = svc.relay_youtube(device, video_id="dQw4w9WgXcQ", command_id="yt-1")
    assert final(job) == "failed:local_youtube_permission_denied"
    time.sleep(3)
    assert lines(opened) == []
    assert not (profile.profile_dir / "youtube-actions").exists()
