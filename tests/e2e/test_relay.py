"""The client's relay session against the stand-in's relay: the network's main device asks this PC
for its status, and the relay misbehaves on purpose."""
import json
import pathlib
import subprocess

from service_accounts import stored_session
from wine_harness import wait_for

DEVSERVICE = pathlib.Path(__file__).resolve().parents[2] / "tools" / "devservice"


def open_client(wine, profile, desktop):
    wine.start(profile)
    desktop.wait_main_window()


def answers(service, job_id):
    """The job's states as "state:detail" once it has a final one."""
    job = service.relay_wait_job(job_id, timeout=30)
    return [f"{s['state']}:{s['detail']}" for s in job["states"]]


def sessions_never_overlap(sessions):
    for earlier, later in zip(sessions, sessions[1:]):
        assert earlier["closed"] is not None and later["opened"] >= earlier["closed"], (earlier, later)


def test_status_reaches_the_network_only_as_allowed(wine, profile, desktop, fresh_service):
    svc = fresh_service
    device = stored_session(wine, profile, svc, "gina", allow_status=True)
    open_client(wine, profile, desktop)

    session = svc.relay_wait_session(device, timeout=90)
    # The node loop starts after the first good refresh; the device proves itself.
    first_view = svc.requests(path="api/conversations/current")[0]
    upgrade = svc.requests(path="bridge")[0]
    assert upgrade["time"] > first_view["time"]
    assert session["proof"] == "accepted"
    assert session["snapshot_problems"] == []

    job = svc.relay_status(device, command_id="c-1")
    assert job["state"] == "completed", job["states"]
    assert [s["state"] for s in job["states"]] == ["accepted", "completed"]
    assert job["states"][0]["detail"] == "Проверка состояния Win7"
    final = job["states"][-1]
    assert final["detail_canonical"] and final["problems"] == []
    report = final["detail_json"]
    assert report["device_id"] == device and report["action_id"] == "c-1"
    assert report["os_version"] == "6.1.7601"
    assert report["hostname"] != ""
    assert report["app_version"] == "win7-control-0.8.1+11"
    assert report["update_diagnostic"] == {"phase": "", "code": ""}

    again = svc.relay_status(device, command_id="c-1")
    assert again["states"][-1]["detail"] == final["detail"]

    cases = [
        ({"set": {"text": json.dumps({"action": "status", "x": 1})}}, ["failed:status_only"]),
        ({"set": {"full_access": True}}, ["failed:unsupported_action"]),
        ({"set": {"text": "not json"}}, ["failed:status_only"]),
        ({"sender_id": "someone-else"}, ["failed:local_status_permission_denied"]),
    ]
    for fields, want in cases:
        sent = svc.relay_command(session["id"], **fields)
        assert answers(svc, sent["frame"]["job_id"]) == want, fields

    # An empty job id gets no answer; the next command is still served in order.
    svc.relay_send(session["id"], frame={"type": "command", "job_id": "", "command_id": "c-9",
                                         "text": "{\"action\":\"status\"}"})
    after = svc.relay_command(session["id"], command_id="c-10")
    assert answers(svc, after["frame"]["job_id"])[-1].startswith("completed:")
    assert all(f["json"].get("job_id") != "" for f in svc.relay_frames(session=session["id"],
                                                                       direction="in", type="job_state"))

    # The CLI prints this PC's report.
    printed = subprocess.run(
        ["/usr/bin/python3", "-m", "devservice", "status", device, "--port", str(svc.port),
         "--command-id", "c-cli"], cwd=DEVSERVICE, capture_output=True, text=True, timeout=60)
    assert printed.returncode == 0, printed.stderr
    assert json.loads(printed.stdout)["device_id"] == device

    # Keep-alive: pings and snapshots every 15 s; pulses stay more than 10 s apart.
    wait_for(lambda: svc.relay_sessions(device)[-1]["pings"] >= 1, 40, what="a keep-alive ping")
    wait_for(lambda: len(svc.pulses(device)) >= 2, 40, what="a second pulse")
    pulses = [p["time"] for p in svc.pulses(device)]
    assert all(b - a > 10 for a, b in zip(pulses, pulses[1:])), pulses
    sessions_never_overlap(svc.relay_sessions(device))
    assert len(svc.relay_sessions(device)) == 1


def test_without_a_coordinator_status_is_refused(wine, profile, desktop, fresh_service):
    svc = fresh_service
    device = stored_session(wine, profile, svc, "hana", allow_status=True)
    account = next(a for a in svc.call("GET", "accounts")["accounts"] if a["username"] == "hana")
    svc.script("api/conversations/current", times=10000,
               json={"conversation_id": account["conversation_id"], "host_id": "",
                     "thread_title": "", "messages": []})
    open_client(wine, profile, desktop)
    session = svc.relay_wait_session(device, timeout=90)
    sent = svc.relay_command(session["id"], command_id="c-1")
    assert answers(svc, sent["frame"]["job_id"]) == ["failed:local_status_permission_denied"]


def test_refused_ready_and_oversize_frame_end_sessions_and_the_loop_reconnects(
        wine, profile, desktop, fresh_service):
    svc = fresh_service
    device = stored_session(wine, profile, svc, "iris", allow_status=True)
    svc.relay_challenge(mode="auto", fault="ready_other_device")
    open_client(wine, profile, desktop)

    wait_for(lambda: len([s for s in svc.relay_sessions(device) if s["closed"]]) >= 2, 90,
             what="two refused sessions")
    refused = svc.relay_sessions(device)[:2]
    assert all(s["snapshot"] is None for s in refused), "no snapshot after a ready for another device"
    assert refused[1]["opened"] - refused[0]["closed"] >= 4.5, "the loop pauses 5 s between sessions"

    svc.relay_challenge(mode="auto", fault="")
    session = svc.relay_wait_session(device, timeout=60)
    svc.relay_send(session["id"], size=350001)
    wait_for(lambda: svc.relay_sessions(device)[-1]["id"] != session["id"]
             and svc.relay_sessions(device)[-1]["phase"] == "ready", 60, what="a new session")
    ended = next(s for s in svc.relay_sessions(device) if s["id"] == session["id"])
    newer = svc.relay_sessions(device)[-1]
    assert newer["opened"] - ended["closed"] >= 4.5
    sessions_never_overlap(svc.relay_sessions(device))
    assert svc.relay_status(device)["state"] == "completed"
