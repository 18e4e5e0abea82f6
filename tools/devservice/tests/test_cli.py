"""The command line: the background mode that CTest fixtures use (ready file in, stop by ready file
out), pairing, and a device's status report."""

import asyncio
import json
import time
from pathlib import Path

import pytest

from relay_helpers import Dev, handshake, job_state, receive, run, send
from svc_helpers import call, cli
from devservice import canonical, spawn
from devservice.client import Control


def test_ready_file_then_stop_by_ready_file(tmp_path, ca_dir):
    ready = tmp_path / "ready.json"
    state = tmp_path / "state.json"
    svc = spawn("--state", str(state), "--https-port", "0", "--account", "bob:password123",
                ready_file=ready, ca_dir=ca_dir)
    try:
        info = json.loads(ready.read_text())
        assert info["pid"] == svc.proc.pid and info["ca_dir"] == str(ca_dir)
        assert Path(info["root_pem"]).read_text().startswith("-----BEGIN CERTIFICATE-----")
        assert info["base"] == f"http://127.0.0.1:{info['port']}/mirvesta/"
        assert {lst["port"] for lst in svc.info()["listeners"]} == {info["port"], info["tls_port"]}
        made = json.loads(cli("account", "carol", "password456", "--ready-file", str(ready)).stdout)
        assert made["username"] == "carol"
        stop = cli("stop", "--ready-file", str(ready))
        assert stop.returncode == 0, stop.stderr
        assert svc.proc.wait(10) == 0 and not ready.exists()
    finally:
        svc.stop()

    # The state file carries the accounts into the next run.
    again = spawn("--state", str(state), ready_file=ready, ca_dir=ca_dir)
    try:
        users = {a["username"] for a in Control(again.port).call("GET", "accounts")["accounts"]}
        assert users == {"bob", "carol"}
        login = call(again.port, "POST", "api/login",
                     body={"username": "carol", "password": "password456", "device_name": "pc", "kind": "host"})
        assert login.status == 200
    finally:
        assert again.stop() == 0


def test_stop_without_a_running_stand_in_is_quiet(tmp_path):
    assert cli("stop", "--ready-file", str(tmp_path / "none.json")).returncode == 0


@pytest.mark.parametrize("host", ["0.0.0.0", "192.168.1.1", "example.com"])
def test_refuses_to_listen_beyond_loopback(host):
    r = cli("start", "--host", host, "--port", "0")
    assert r.returncode == 2 and "non-loopback" in r.stderr


def test_pair_link_then_answer_from_the_command_line(svc):
    from svc_helpers import Device, pair_request, parse_link
    svc.create_account("alice", "password123")
    made = cli("pair-link", "alice", "--port", str(svc.port))
    assert made.returncode == 0, made.stderr
    table = parse_link(made.stdout.strip())
    assert [p["pairing_id"] for p in svc.pairings()] == [table["id"]]

    waiting = cli("answer", "--port", str(svc.port))
    assert waiting.returncode == 2 and "wait" in waiting.stderr  # nothing has asked yet

    dev = Device(svc.port)
    _, session = dev.sign_in("login", {"username": "alice", "password": "password123"})
    body = {"target": table["target"], "packet": pair_request(table, session["device"]["id"], dev.public_key)}
    assert call(svc.port, "POST", f"api/security/pairings/{table['id']}", body=body,
                token=session["token"]).status == 200
    done = cli("answer", table["id"], "--fault", "expired", "--port", str(svc.port))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["answer"]["fault"] == "expired" and svc.pairings()[0]["phase"] == "complete"


# ----- a device's status report over its relay session


REPORT = {"platform": "windows", "status_only": True, "schema": 1, "hostname": "PC-ж", "ai_started": False}


ACCEPTED = ("accepted", "Проверка состояния Win7")
CLOSE = "close"  # the device closes the connection instead of answering further


@pytest.mark.parametrize("answers, timeout, code, out, err", [
    pytest.param([ACCEPTED, ("completed", canonical.dumps(REPORT))], 10, 0, REPORT, "", id="completed"),
    pytest.param([("completed", '{"b":1, "a":2}')], 10, 0, {"b": 1, "a": 2}, "not its canonical JSON text",
                 id="not-canonical"),
    pytest.param([("completed", "not json")], 10, 1, "not json\n", "detail is not JSON", id="not-json"),
    pytest.param([("failed", "local_status_permission_denied")], 10, 1,
                 "failed: local_status_permission_denied\n", "", id="failed"),
    pytest.param([ACCEPTED, ("unknown", "связь потеряна")], 10, 1, "unknown: связь потеряна\n", "", id="unknown"),
    pytest.param([ACCEPTED], 1, 2, "", "no final state within 1 s (last state: accepted)", id="timeout"),
    pytest.param([ACCEPTED, CLOSE], 10, 2, "", "closed before job", id="session-closed"),
])
def test_status_prints_the_report_or_why_there_is_none(svc, account, dev, answers, timeout, code, out, err):
    async def scenario(ws):
        await handshake(ws, dev)
        asked = asyncio.ensure_future(asyncio.to_thread(
            cli, "status", dev.id, "--command-id", "cmd-cli-1", "--timeout", str(timeout), "--port", str(svc.port)))
        command = await receive(ws, timeout=30)
        for answer in answers:
            if answer == CLOSE:
                await ws.close()
            else:
                await send(ws, job_state(command["job_id"], *answer))
        return command, await asked

    command, r = run(scenario, svc.base)
    assert (command["command_id"], command["text"], command["sender_id"]) == (
        "cmd-cli-1", '{"action":"status"}', account["main_device"])
    assert r.returncode == code, r.stderr
    if isinstance(out, dict):  # pretty-printed, non-ASCII text as it is
        assert json.loads(r.stdout) == out and r.stdout.startswith("{\n ") and "\\u" not in r.stdout
    else:
        assert r.stdout == out
    assert err in r.stderr if err else r.stderr == ""


def test_status_needs_a_ready_session_of_that_very_device(svc, account, dev):
    other = Dev(svc, account)

    async def scenario(ws):
        await handshake(ws, other)
        return await asyncio.to_thread(cli, "status", dev.id, "--port", str(svc.port))

    r = run(scenario, svc.base)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr == f"devservice: device {dev.id} has no ready relay session\n"
    assert svc.relay_jobs() == []  # the other device's session was left alone

    run(lambda ws: handshake(ws, dev), svc.base)
    svc.relay_wait_session(dev.id, "closed")
    r = cli("status", dev.id, "--port", str(svc.port))
    assert r.returncode == 2 and "(newest: closed, closed by the device (1000))" in r.stderr


# ----- YouTube commands


RECORD = {"action": "youtube.open", "state": "completed", "url": "https://www.youtube.com/watch?v=dQw4w9WgXcQ&autoplay=1"}


@pytest.mark.parametrize("target, answers, code, out", [
    pytest.param(["--video", "dQw4w9WgXcQ"], [("accepted", "Проверка команды YouTube"),
                                               ("completed", canonical.dumps(RECORD))], 0, RECORD, id="video"),
    pytest.param(["--query", "как дела"], [("failed", "local_youtube_permission_denied")], 1,
                 "failed: local_youtube_permission_denied\n", id="query-refused"),
    pytest.param(["--video", "dQw4w9WgXcQ"], [("unknown", canonical.dumps({**RECORD, "state": "attempted"}))], 1,
                 "unknown: " + canonical.dumps({**RECORD, "state": "attempted"}) + "\n", id="unknown"),
])
def test_youtube_sends_the_request_and_prints_the_record(svc, account, dev, target, answers, code, out):
    async def scenario(ws):
        await handshake(ws, dev)
        asked = asyncio.ensure_future(asyncio.to_thread(
            cli, "youtube", dev.id, *target, "--command-id", "cmd-yt-1", "--port", str(svc.port)))
        command = await receive(ws, timeout=30)
        for answer in answers:
            await send(ws, job_state(command["job_id"], *answer))
        return command, await asked

    before = int(time.time())
    command, r = run(scenario, svc.base)
    after = int(time.time())
    assert r.returncode == code, r.stderr
    assert {k: v for k, v in command.items() if k not in ("job_id", "text")} == {
        "type": "command", "command_id": "cmd-yt-1", "sender_id": account["main_device"],
        "project_id": "win7-native-v1", "action": "run"}
    assert command["job_id"].startswith("job-")
    request = json.loads(command["text"])
    key, value = target[0][2:].replace("video", "video_id"), target[1]
    assert list(request) == ["action", key, "issued_at", "expires_at"]
    assert request["action"] == "youtube.open" and request[key] == value
    assert before <= request["issued_at"] <= after and request["expires_at"] == request["issued_at"] + 60
    assert command["text"] == json.dumps(request, ensure_ascii=False, separators=(",", ":"))
    if isinstance(out, dict):
        assert json.loads(r.stdout) == out
    else:
        assert r.stdout == out


@pytest.mark.parametrize("target", [[], ["--video", "a", "--query", "b"]], ids=["neither", "both"])
def test_youtube_needs_exactly_one_of_video_and_query(svc, target):
    r = cli("youtube", "dev-x", *target, "--port", str(svc.port))
    assert r.returncode == 2 and "--video" in r.stderr
    assert svc.relay_jobs() == []
