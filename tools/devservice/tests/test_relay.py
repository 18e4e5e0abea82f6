"""The relay as a device meets it over a WebSocket: hello, challenge and proof, ready, snapshot,
commands and job states; and the liveness pulse."""

import asyncio
import base64
import json
import ssl
import threading
import time

import aiohttp
import pytest

from devservice import canonical
from devservice.relay import Relay
from relay_helpers import (MAX, SNAPSHOT, Dev, RawPeer, closed, handshake, job_state, receive, run, send, signed,
                           split_frames)
from svc_helpers import Device, call


# ----- handshake and a status request, on the plain and the TLS listener


@pytest.mark.parametrize("listener", ["plain", "tls"])
def test_challenge_proof_ready_then_a_status_request_is_answered(svc, account, dev, listener):
    base, ctx_ssl = svc.base, None
    if listener == "tls":
        base = svc.start_tls("good")["base"]
        ctx_ssl = ssl.create_default_context(cafile=svc.ca()["root_pem"])
    report = {"platform": "windows", "status_only": True, "schema": 1, "hostname": "PC-ж", "device_id": dev.id}
    detail = canonical.dumps(report)

    async def scenario(ws):
        ctx, ready = await handshake(ws, dev)
        assert ready == {"type": "ready", "device_id": dev.id}
        await send(ws, SNAPSHOT)
        await send(ws, {"type": "ping"})
        made = await asyncio.to_thread(svc.relay_command, device_id=dev.id)
        command = await receive(ws)
        await send(ws, job_state(command["job_id"], "accepted", "Проверка состояния Win7"))
        await send(ws, job_state(command["job_id"], "completed", detail))
        job = await asyncio.to_thread(svc.relay_wait_job, command["job_id"])
        return ctx, made, command, job

    ctx, made, command, job = run(scenario, base, ctx_ssl)
    now = time.time()
    assert dev.bridge_refusal(ctx, base) == "" and ctx["version"] == 1 and abs(ctx["issued"] - now) < 5
    assert ctx["expires"] - ctx["issued"] == 60 and ctx["request_id"]
    assert command == made["frame"]
    assert command["text"] == '{"action":"status"}' and command["sender_id"] == account["main_device"]
    assert {k: command[k] for k in ("type", "project_id", "action")} == {
        "type": "command", "project_id": "win7-native-v1", "action": "run"}
    assert "full_access" not in command and command["command_id"] and command["job_id"]
    assert [(s["state"], s["problems"]) for s in job["states"]] == [("accepted", []), ("completed", [])]
    assert job["states"][1]["detail_json"] == report and job["states"][1]["detail_canonical"] is True

    session = svc.relay_sessions(dev.id)[-1]
    assert (session["tls"], session["audience"], session["proof"]) == (listener == "tls", base, "accepted")
    assert session["snapshot"] == SNAPSHOT and session["snapshot_problems"] == [] and session["pings"] == 1
    incoming = svc.relay_frames(session=session["id"], direction="in")
    assert [f["type"] for f in incoming] == [None, "remembered_proof", "snapshot", "ping", "job_state", "job_state"]
    assert incoming[0]["json"] == {"token": dev.token} and incoming[0]["text"].endswith("\n")
    assert [f["type"] for f in svc.relay_frames(session=session["id"], direction="out")] == [
        "remembered_challenge", "ready", "command"]


def test_job_states_that_are_wrong_are_recorded_with_their_problem(svc, dev):
    async def scenario(ws):
        await handshake(ws, dev)
        command = (await asyncio.to_thread(svc.relay_command, job_id="job-1", command_id="c-1"))["frame"]
        await send(ws, job_state("job-1", "done", "x"))
        await send(ws, job_state("job-1", "failed", "status_only", extra=1))
        await send(ws, job_state("job-1", "completed", '{"b":1, "a":2}', response_kind="other"))
        await send(ws, job_state("job-9", "completed", "{}"))
        # Frames are handled in order: once the last is recorded, so are the others.
        await asyncio.to_thread(svc.relay_wait_job, "job-9")
        return command

    run(scenario, svc.base)
    jobs = {j["job_id"]: j for j in svc.relay_jobs()}
    states = jobs["job-1"]["states"]
    assert [s["problems"] for s in states] == [["state 'done'"], ["unexpected keys: ['extra']"],
                                              ["response_kind 'other'"]]
    assert states[2]["detail_json"] == {"b": 1, "a": 2} and states[2]["detail_canonical"] is False
    assert jobs["job-9"]["command"] is None and jobs["job-9"]["states"][0]["problems"] == ["unknown job_id"]


def test_command_fields_can_be_set_or_left_out_and_raw_frames_go_as_given(svc, dev):
    async def scenario(ws):
        await handshake(ws, dev)
        await asyncio.to_thread(svc.relay_command, text='{"action":"status","x":1}',
                                set={"full_access": True, "sender_id": "dev-else"}, omit=["project_id"])
        first = await receive(ws)
        await asyncio.to_thread(svc.relay_send, raw="not json")
        raw = await ws.receive(timeout=5)
        await asyncio.to_thread(svc.relay_send, size=MAX + 1)
        big = await ws.receive(timeout=5)
        return first, raw.data, len(big.data.encode())

    first, raw, big = run(scenario, svc.base)
    assert first["full_access"] is True and first["sender_id"] == "dev-else" and "project_id" not in first
    assert first["text"] == '{"action":"status","x":1}'
    assert (raw, big) == ("not json", MAX + 1)


def test_youtube_commands_carry_the_request_as_given(svc, dev):
    async def scenario(ws):
        await handshake(ws, dev)
        await asyncio.to_thread(svc.relay_youtube_command, video_id="dQw4w9WgXcQ", query="кошки",
                                issued_at=5, expires_at=7, command_id="c-1", set={"full_access": True},
                                omit=["project_id"])
        first = await receive(ws)
        await asyncio.to_thread(svc.relay_youtube_command, query="кошки")
        return first, await receive(ws)

    first, second = run(scenario, svc.base)
    assert first["text"] == '{"action":"youtube.open","video_id":"dQw4w9WgXcQ","query":"кошки","issued_at":5,"expires_at":7}'
    assert first["command_id"] == "c-1" and first["full_access"] is True and "project_id" not in first
    request = json.loads(second["text"])
    assert list(request) == ["action", "query", "issued_at", "expires_at"]
    assert request["expires_at"] - request["issued_at"] == 60
    assert [j["job_id"] for j in svc.relay_jobs()] == [first["job_id"], second["job_id"]]


# ----- refusals


@pytest.mark.parametrize("hello, why", [
    (lambda d: {"token": d.token, "type": "hello"}, "hello must be exactly"),
    (lambda d: "not json", "hello must be exactly"),
    (lambda d: {"token": "nonsense"}, "invalid or expired token"),
    (lambda d: {"token": d.token}, "not approved"),
])
def test_a_bad_hello_gets_an_error_frame_and_no_ready(svc, dev, hello, why):
    if why == "not approved":
        svc.approve(dev.id, trusted=False)

    async def scenario(ws):
        h = hello(dev)
        await (ws.send_str(h) if isinstance(h, str) else send(ws, h))
        return await receive(ws), await closed(ws)

    error, code = run(scenario, svc.base)
    assert error["type"] == "error" and why in error["detail"] and code == 1008
    session = svc.relay_sessions()[-1]
    assert session["phase"] == "closed" and why in session["close_reason"]
    assert "ready" not in [f["type"] for f in svc.relay_frames(direction="out")]


@pytest.mark.parametrize("proof, why", [
    (lambda dev, ctx: signed(Device(dev.svc.port), ctx), "proof signature rejected"),
    (lambda dev, ctx: signed(dev.device, {**ctx, "issued": ctx["issued"] - 1}), "does not cover"),
    (lambda dev, ctx: {"type": "remembered_proof", "proof": {
        "body": base64.b64encode(json.dumps(ctx).encode()).decode(),
        "signature": base64.b64encode(dev.device.key.sign(json.dumps(ctx).encode())).decode()}}, "does not cover"),
    (lambda dev, ctx: {**signed(dev.device, ctx), "extra": 1}, "expected exactly"),
    (lambda dev, ctx: {"type": "remembered_proof", "proof": {**dev.device.sign(ctx), "x": ""}}, "{body, signature}"),
])
def test_a_bad_proof_ends_the_session(svc, dev, proof, why):
    async def scenario(ws):
        await send(ws, {"token": dev.token})
        ctx = (await receive(ws))["context"]
        await send(ws, proof(dev, ctx))
        return await receive(ws), await closed(ws)

    error, code = run(scenario, svc.base)
    assert error["type"] == "error" and why in error["detail"] and code == 1008
    assert why in svc.relay_sessions(dev.id)[-1]["proof"]


@pytest.mark.parametrize("fault, refused", [
    ("wrong_audience", "audience"), ("other_device", "device"), ("other_network", "network"),
    ("other_public_key", "public_key"), ("bad_hash", "hash"), ("wrong_purpose", "purpose"), ("wrong_kind", "kind"),
    ("expired", "time"), ("not_yet_valid", "time"), ("too_long", "time"), ("version", ""),
])
def test_challenge_faults_break_exactly_one_device_check(svc, dev, fault, refused):
    svc.relay_challenge(fault=fault)

    async def scenario(ws):
        # Sign whatever comes, as a careless device would, to see what the relay then does.
        return await handshake(ws, dev)

    ctx, after = run(scenario, svc.base)
    assert dev.bridge_refusal(ctx, svc.base) == refused
    assert ctx["version"] == (2 if fault == "version" else 1)
    if fault == "expired":
        assert after == {"type": "error", "detail": "challenge expired"}
    else:
        assert after == {"type": "ready", "device_id": dev.id}
    assert svc.relay_sessions(dev.id)[-1]["fault"] == fault


@pytest.mark.parametrize("mode, keyed, fault, first", [
    ("never", True, "", "ready"),
    ("auto", False, "", "ready"),
    ("always", False, "", "remembered_challenge"),
    ("auto", True, "unknown_first_frame", "welcome"),
])
def test_challenge_modes_and_first_frames(svc, account, mode, keyed, fault, first):
    svc.relay_challenge(mode=mode, fault=fault)
    d = Dev(svc, account, keyed=keyed)

    async def scenario(ws):
        await send(ws, {"token": d.token})
        return await receive(ws)

    frame = run(scenario, svc.base)
    assert frame["type"] == first
    if first == "ready":
        assert frame["device_id"] == d.id
    if first == "remembered_challenge":
        assert frame["context"]["public_key"] == ""


def test_ready_for_another_device_when_asked(svc, dev):
    svc.relay_challenge(fault="ready_other_device")
    _, ready = run(lambda ws: handshake(ws, dev), svc.base)
    assert ready["type"] == "ready" and ready["device_id"] != dev.id


@pytest.mark.parametrize("end, code, reason", [
    ("device", 1000, "closed by the device (1000)"),
    ("control", 4000, "closed by control"),
])
def test_a_stall_after_the_hello_answers_nothing_until_the_session_is_ended(svc, dev, end, code, reason):
    svc.relay_challenge(fault="stall_after_hello")
    svc.settings(relay_idle=1)  # a stalled relay must not end the session on its own either

    async def scenario(ws):
        await send(ws, {"token": dev.token})
        stalled = await asyncio.to_thread(svc.relay_wait_session, dev.id, "stalled")
        await send(ws, {"type": "ping"})
        with pytest.raises(asyncio.TimeoutError):
            await ws.receive(timeout=2)
        if end == "control":
            await asyncio.to_thread(svc.relay_close, stalled["id"], code=4000)
            return await closed(ws)
        await ws.close()
        return ws.close_code

    assert run(scenario, svc.base) == code
    session = svc.relay_wait_session(dev.id, "closed")
    assert session["close_reason"] == reason and session["pings"] == 0
    assert svc.relay_frames(session=session["id"], direction="out") == []
    assert [f["json"] for f in svc.relay_frames(session=session["id"], direction="in")] == [
        {"token": dev.token}, {"type": "ping"}]


def test_challenge_override_is_merged_and_an_unknown_fault_is_refused(svc, dev):
    svc.relay_challenge(override={"extra": "x", "audience": "https://elsewhere.invalid/mirvesta/"})
    ctx, ready = run(lambda ws: handshake(ws, dev), svc.base)
    assert ctx["extra"] == "x" and dev.bridge_refusal(ctx, svc.base) == "audience" and ready["type"] == "ready"
    with pytest.raises(Exception, match="relay_fault"):
        svc.relay_challenge(fault="nonsense")


# ----- limits and the end of a session


@pytest.mark.parametrize("size, stays_open", [(MAX, True), (MAX + 1, False)])
def test_incoming_message_limit(svc, dev, size, stays_open):
    async def scenario(ws):
        await handshake(ws, dev)
        head = '{"type":"ping","pad":"'
        await ws.send_str(head + "a" * (size - len(head) - 2) + '"}')
        await send(ws, {"type": "ping"})
        if stays_open:
            await asyncio.sleep(0.3)
            return None
        return await closed(ws)

    code = run(scenario, svc.base)
    session = svc.relay_sessions(dev.id)[-1]
    if stays_open:
        assert session["pings"] == 2 and session["close_reason"] == "closed by the device (1000)"
    else:
        assert code == 1009 and session["phase"] == "closed" and session["pings"] == 0


@pytest.mark.parametrize("end, code, reason", [
    ("control", 4000, "closed by control"),
    ("logout", 1008, "token no longer valid"),
    ("idle", 1008, "no frame within 1 s"),
])
def test_sessions_end_by_control_sign_out_or_silence(svc, dev, end, code, reason):
    if end == "idle":
        svc.settings(relay_idle=1)

    async def scenario(ws):
        await handshake(ws, dev)
        if end == "control":
            await asyncio.to_thread(svc.relay_close, code=4000, reason="bye")
        elif end == "logout":
            await asyncio.to_thread(call, svc.port, "POST", "api/logout", {}, dev.token)
            await send(ws, {"type": "ping"})
        return await closed(ws)

    assert run(scenario, svc.base) == code
    session = svc.relay_sessions(dev.id)[-1]
    assert session["phase"] == "closed" and reason in session["close_reason"]


# ----- a connection cut by control


CUT_HEADER = b"\x81\x7e\x00\xc8"  # a final text frame announcing 200 bytes


def listener(svc, kind):
    """(base address, client TLS context or None) of a plain or a fresh TLS listener."""
    if kind == "plain":
        return svc.base, None
    return svc.start_tls("good")["base"], ssl.create_default_context(cafile=svc.ca()["root_pem"])


def serving(svc):
    """How many tasks of the stand-in's loop are still inside a relay session (Relay.serve)."""
    async def count():
        found = 0
        for task in asyncio.all_tasks():
            coro = task.get_coro()
            while coro is not None and getattr(coro, "cr_code", None) is not Relay.serve.__code__:
                coro = getattr(coro, "cr_await", None)
            found += coro is not None
        return found
    return asyncio.run_coroutine_threadsafe(count(), svc._loop).result(5)


def wait_until(check, timeout=5):
    deadline = time.monotonic() + timeout
    while not check() and time.monotonic() < deadline:
        time.sleep(0.05)
    return check()


@pytest.mark.parametrize("kind, partial, before", [
    ("plain", True, "command"),
    ("tls", True, "command"),
    ("plain", False, "command"),
    ("tls", False, "stalled"),
    ("plain", True, "stalled"),
])
def test_a_cut_resets_the_connection_without_a_close_and_the_device_comes_back(svc, dev, caplog, kind, partial,
                                                                                before):
    base, ctx = listener(svc, kind)
    if before == "stalled":
        svc.relay_challenge(fault="stall_after_hello")
    peer = RawPeer(base, ctx)
    try:
        if before == "stalled":
            peer.send({"token": dev.token})
            session, sent = svc.relay_wait_session(dev.id, "stalled"), []
        else:
            assert peer.handshake(dev) == {"type": "ready", "device_id": dev.id}
            session, sent = svc.relay_sessions(dev.id)[-1], [svc.relay_command(device_id=dev.id)["frame"]]
        cut = svc.relay_cut(session["id"], partial=partial)
        # Nothing is read before the cut: a command sent just before it must still come whole.
        got = [peer.receive() for _ in sent]
        rest, end = peer.rest()
    finally:
        peer.close()
    assert got == sent and end == "reset"
    if partial:
        assert rest[:4] == CUT_HEADER and len(rest) - 4 == 50 and rest[4:].startswith(b'{"type": "command"')
    else:
        assert rest == b""
    assert (cut["phase"], cut["close_reason"]) == ("closed", "cut by control") and cut["closed"] is not None
    assert wait_until(lambda: serving(svc) == 0), "the session's task is still running"

    svc.relay_challenge()
    again = RawPeer(base, ctx)
    try:
        assert again.handshake(dev) == {"type": "ready", "device_id": dev.id}
        sent = svc.relay_command(device_id=dev.id)["frame"]
        assert again.receive() == sent
    finally:
        again.close()
    assert [r.getMessage() for r in caplog.records if r.name.startswith(("asyncio", "aiohttp"))] == []


def test_what_a_slow_device_has_not_read_when_the_cut_comes_still_reaches_it_first(svc, dev):
    peer = RawPeer(svc.base)
    try:
        assert peer.handshake(dev)["type"] == "ready"
        sid = svc.relay_sessions(dev.id)[-1]["id"]
        answers = []
        # The control calls wait on the device's reading, which only this thread does.
        worker = threading.Thread(target=lambda: answers.extend(
            [svc.relay_send(sid, size=MAX), svc.relay_cut(sid)]))
        worker.start()
        data, end = peer.rest(pause=0.002)
        worker.join(10)
    finally:
        peer.close()
    frames, rest = split_frames(data)
    assert [(opcode, len(payload)) for opcode, payload in frames] == [(1, MAX)]
    assert rest[:4] == CUT_HEADER and len(rest) == 54 and end == "reset"
    assert answers[1]["close_reason"] == "cut by control"


def test_bridge_without_upgrade_and_a_scripted_refusal(svc, dev):
    assert call(svc.port, "GET", "bridge").status == 400
    svc.script("bridge", status=503, json={"detail": "busy"})
    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
        run(lambda ws: handshake(ws, dev), svc.base)
    assert refused.value.status == 503 and svc.relay_sessions() == []
    assert [r["answer"] for r in svc.requests(path="bridge")] == ["relay", "script"]


# ----- the liveness pulse


INSTANCE = "0123456789abcdef0123456789abcdef"


def test_pulse_is_recorded_and_answers_a_non_executing_runtime(svc, dev):
    a = call(svc.port, "POST", "api/auto-host/pulse", {"instance_id": INSTANCE, "platform": "windows"}, dev.token)
    assert a.status == 200 and a.json() == {"protocol": "auto-host-v1", "execution_enabled": False}
    [pulse] = svc.pulses(dev.id)
    assert (pulse["instance_id"], pulse["platform"]) == (INSTANCE, "windows") and abs(pulse["time"] - time.time()) < 5
    svc.settings(pulse_override={"execution_enabled": True})
    again = call(svc.port, "POST", "api/auto-host/pulse", {"instance_id": INSTANCE, "platform": "windows"}, dev.token)
    assert again.json()["execution_enabled"] is True and len(svc.pulses()) == 2


@pytest.mark.parametrize("body, token, status", [
    ({"instance_id": INSTANCE[:31], "platform": "windows"}, "dev", 400),
    ({"instance_id": INSTANCE[:31] + ".", "platform": "windows"}, "dev", 400),
    ({"instance_id": INSTANCE, "platform": "linux"}, "dev", 400),
    ({"instance_id": INSTANCE, "platform": "windows", "x": 1}, "dev", 400),
    ({"instance_id": INSTANCE, "platform": "windows"}, "untrusted", 403),
    ({"instance_id": INSTANCE, "platform": "windows"}, "", 401),
])
def test_pulse_refusals(svc, dev, body, token, status):
    if token == "untrusted":
        svc.approve(dev.id, trusted=False)
    a = call(svc.port, "POST", "api/auto-host/pulse", body, dev.token if token else None)
    assert a.status == status and a.json()["detail"] and svc.pulses() == []
