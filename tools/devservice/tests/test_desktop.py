"""Desktop commands as a paired PC meets them over the relay: the intent the main device signs, the
frame that carries it, the main device's faults, and the `desktop` command line."""

import asyncio
import base64
import json
import re
import time

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from devservice import ControlError, canonical
from relay_helpers import handshake, job_state, receive, run, send
from svc_helpers import cli, pair_response

FRAME_KEYS = ["type", "job_id", "text", "command_id", "sender_id", "project_id", "action", "security"]
INTENT_ORDER = ["version", "kind", "network", "sender", "target", "id", "action", "value", "issued", "expires"]
IDENTIFIER = re.compile(r"[A-Za-z0-9_-]{1,100}")


@pytest.fixture
def entry(svc, dev):
    """The grant entry the PC keeps after pairing: the pair-response the main device answered."""
    return pair_response(svc, dev)


def opened(frame):
    """(the signed body's bytes, its signature text) from the frame's "security" text."""
    signed = json.loads(frame["security"])
    assert list(signed) == ["body", "signature"]
    body = base64.b64decode(signed["body"], validate=True)
    assert base64.b64encode(body).decode() == signed["body"]  # canonical standard base64
    return body, signed["signature"]


def verifies(public_key, signature, body):
    try:
        Ed25519PublicKey.from_public_bytes(base64.b64decode(public_key)).verify(base64.b64decode(signature), body)
        return True
    except InvalidSignature:
        return False


def refusals(frame, entry, device_id, now):
    """What a paired PC's admission finds wrong with a desktop command, written from the protocol:
    "signature" (not by the stored main device key), a context field that disagrees, "frame" (project,
    action, full access) or "validity" (form and lifetime at `now`); [] when it would admit it."""
    body, signature = opened(frame)
    intent = json.loads(body)
    assert list(intent) == INTENT_ORDER
    out = [] if verifies(entry["device_key"], signature, body) else ["signature"]
    context = {"network": intent["network"] == entry["network"],
               "sender": intent["sender"] == frame["sender_id"] == entry["target"],
               "target": intent["target"] == device_id, "id": intent["id"] == frame["command_id"],
               "text": frame["text"].encode() == body}
    out += [k for k, ok in context.items() if not ok]
    if (frame["project_id"], frame["action"], frame.get("full_access")) != ("win7-native-v1", "run", None):
        out.append("frame")
    issued, expires = intent["issued"], intent["expires"]
    valid = (intent["version"] == 1 and intent["kind"] == "desktop-command"
             and all(IDENTIFIER.fullmatch(intent[k]) for k in ("network", "sender", "target", "id"))
             and 0 < issued < expires and expires - issued <= 45 and issued <= now + 5 and expires >= now)
    return out + ([] if valid else ["validity"])


def deliver(svc, dev, **fields):
    """(the control call's answer, the frame the device received) for one desktop command."""
    async def scenario(ws):
        await handshake(ws, dev)
        made = await asyncio.to_thread(svc.relay_desktop_command, device_id=dev.id, **fields)
        return made, await receive(ws)
    return run(scenario, svc.base)


def test_the_frame_carries_the_intent_text_signed_by_the_main_device_key(svc, account, dev, entry):
    before = int(time.time())
    made, frame = deliver(svc, dev, action="browser.open", value="https://example.com/?q=1&x=<")
    after = int(time.time())
    assert frame == made["frame"] and list(frame) == FRAME_KEYS
    assert (frame["type"], frame["project_id"], frame["action"]) == ("command", "win7-native-v1", "run")
    assert frame["sender_id"] == account["main_device"] == entry["target"]
    assert re.fullmatch(r"cmd-[0-9a-f]{16}", frame["command_id"]) and frame["job_id"].startswith("job-")

    intent = made["intent"]
    assert before <= intent["issued"] <= after and intent["expires"] == intent["issued"] + 30
    # Members in their declared order, compact, with the canonical escapes of "&" and "<".
    expected = (f'{{"version":1,"kind":"desktop-command","network":"{account["network_id"]}",'
                f'"sender":"{account["main_device"]}","target":"{dev.id}","id":"{frame["command_id"]}",'
                f'"action":"browser.open","value":"https://example.com/?q=1\\u0026x=\\u003c",'
                f'"issued":{intent["issued"]},"expires":{intent["expires"]}}}')
    body, signature = opened(frame)
    assert frame["text"] == body.decode() == expected
    assert verifies(entry["device_key"], signature, body) and not verifies(entry["owner_key"], signature, body)
    assert refusals(frame, entry, dev.id, after) == []
    assert [(j["job_id"], j["command"]) for j in svc.relay_jobs()] == [(frame["job_id"], frame)]


@pytest.mark.parametrize("fault, signer, refused", [
    ("", "device_key", []),
    ("root_key", "owner_key", ["signature"]),
    ("other_target", "device_key", ["target"]),
    ("extra_space", "device_key", ["text"]),
    ("expired", "device_key", ["validity"]),
])
def test_each_main_device_fault_breaks_exactly_one_check(svc, dev, entry, fault, signer, refused):
    made, frame = deliver(svc, dev, action="audio.key", value="mute", fault=fault)
    now = int(time.time())
    assert refusals(frame, entry, dev.id, now) == refused
    body, signature = opened(frame)
    assert verifies(entry[signer], signature, body)
    intent = json.loads(body)
    assert intent == made["intent"] and intent["expires"] - intent["issued"] == 30
    if fault == "expired":
        assert now - 125 <= intent["issued"] <= now - 120
    # Whatever is wrong, the text still reads as the very intent that was signed.
    assert json.loads(frame["text"]) == intent


def test_an_unknown_fault_or_a_missing_action_sends_nothing(svc, dev):
    async def scenario(ws):
        await handshake(ws, dev)
        statuses = []
        for fields in ({"action": "screen.lock", "fault": "nonsense"}, {"value": "mute"}):
            with pytest.raises(ControlError) as refused:
                await asyncio.to_thread(svc.relay_desktop_command, device_id=dev.id, **fields)
            statuses.append(refused.value.status)
        return statuses

    assert run(scenario, svc.base) == [400, 400]
    assert svc.relay_jobs() == [] and svc.relay_frames(direction="out", type="command") == []


RECORD = {"action": "audio.key", "state": "completed", "value": "mute", "schema": 1}


@pytest.mark.parametrize("args, answers, code, out, refused", [
    pytest.param(["audio.key", "mute"], [("accepted", "Проверка подписанной команды"),
                                          ("completed", canonical.dumps(RECORD))], 0, RECORD, [], id="completed"),
    pytest.param(["screen.lock", "--fault", "extra_space"], [("failed", "desktop_context_mismatch")], 1,
                 "failed: desktop_context_mismatch\n", ["text"], id="fault-refused"),
])
def test_desktop_cli_sends_the_signed_command_and_prints_the_outcome(svc, dev, entry, args, answers, code, out,
                                                                     refused):
    async def scenario(ws):
        await handshake(ws, dev)
        asked = asyncio.ensure_future(asyncio.to_thread(cli, "desktop", dev.id, *args, "--port", str(svc.port)))
        command = await receive(ws, timeout=30)
        for answer in answers:
            await send(ws, job_state(command["job_id"], *answer))
        return command, await asked

    command, r = run(scenario, svc.base)
    assert r.returncode == code, r.stderr
    if isinstance(out, dict):
        assert json.loads(r.stdout) == out
    else:
        assert r.stdout == out
    assert refusals(command, entry, dev.id, int(time.time())) == refused
    intent = json.loads(opened(command)[0])
    value = "" if len(args) < 2 or args[1].startswith("--") else args[1]
    assert (intent["action"], intent["value"]) == (args[0], value)
