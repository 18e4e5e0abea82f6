"""The host view an update monitor reads to confirm that a freshly updated program is up: online only
while a ready relay session of the device has sent a snapshot, the build that snapshot names, the
refusals, and the fault that shows a running program offline. Also the snapshot check of the build."""

import asyncio
import time

import aiohttp
import pytest

from devservice import ControlError
from devservice.relay import snapshot_problems
from relay_helpers import SNAPSHOT, handshake, relay_url, run, send
from svc_helpers import PASSWORD, call, signed_in

BUILD_12 = "win7-control-0.8.1+12"


def view(svc, device_id, token):
    return call(svc.port, "GET", f"api/hosts/{device_id}/view", token=token)


def seen(svc, dev, device_id=None):
    """The view of a device (dev's own by default) as dev reads it: (online, app_version)."""
    a = view(svc, device_id or dev.id, dev.token)
    assert a.status == 200, a.body
    body = a.json()
    assert body["id"] == (device_id or dev.id)
    return body["online"], body["app_version"]


def wait_snapshots(svc, device_id, count, timeout=5):
    """The device's newest session once the relay has taken `count` snapshots from it."""
    deadline = time.monotonic() + timeout
    while True:
        session = svc.relay_sessions(device_id)[-1]
        if session["snapshots"] >= count:
            return session
        if time.monotonic() > deadline:
            raise TimeoutError(f"snapshots: {session['snapshots']}")
        time.sleep(0.02)


def while_up(svc, dev, then, snapshot=None):
    """Runs then() while dev's program is up: a ready session that has sent one snapshot."""
    async def scenario(ws):
        await handshake(ws, dev)
        await send(ws, snapshot or {**SNAPSHOT, "app_version": BUILD_12})
        await asyncio.to_thread(wait_snapshots, svc, dev.id, 1)
        return await asyncio.to_thread(then)
    return run(scenario, svc.base)


def test_online_only_between_the_first_snapshot_and_the_end_of_the_session(svc, account, dev):
    laptop = signed_in(svc)  # another device of the account, with no session of its own

    async def scenario(ws):
        steps = {}
        await handshake(ws, dev)
        await asyncio.to_thread(svc.relay_wait_session, dev.id, "ready")
        steps["ready"] = await asyncio.to_thread(seen, svc, dev)
        await send(ws, {"type": "ping"})
        await send(ws, {**SNAPSHOT, "app_version": BUILD_12})
        steps["session"] = await asyncio.to_thread(wait_snapshots, svc, dev.id, 1)
        steps["snapshot"] = await asyncio.to_thread(seen, svc, dev)
        steps["laptop"] = await asyncio.to_thread(seen, svc, dev, laptop.id)
        await send(ws, {**SNAPSHOT, "app_version": "win7-control-0.8.1+13"})
        await asyncio.to_thread(wait_snapshots, svc, dev.id, 2)
        steps["newer"] = await asyncio.to_thread(seen, svc, dev)
        await ws.close()
        await asyncio.to_thread(svc.relay_wait_session, dev.id, "closed")
        steps["closed"] = await asyncio.to_thread(seen, svc, dev)
        return steps

    steps = run(scenario, svc.base)
    assert steps["session"]["snapshot_problems"] == []
    assert steps["ready"] == (False, "")
    assert steps["snapshot"] == (True, BUILD_12)
    assert steps["laptop"] == (False, "")
    assert steps["newer"] == (True, "win7-control-0.8.1+13")
    assert steps["closed"] == (False, "")


def test_the_newest_running_program_names_the_build(svc, dev):
    # During an update the old program can still be connected when the new one is up.
    async def main():
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(relay_url(svc.base)) as old:
                await handshake(old, dev)
                await send(old, SNAPSHOT)
                await asyncio.to_thread(wait_snapshots, svc, dev.id, 1)
                async with http.ws_connect(relay_url(svc.base)) as new:
                    await handshake(new, dev)
                    await send(new, {**SNAPSHOT, "app_version": BUILD_12})
                    await asyncio.to_thread(wait_snapshots, svc, dev.id, 1)
                    both = await asyncio.to_thread(seen, svc, dev)
                await asyncio.to_thread(svc.relay_wait_session, dev.id, "closed")
                return both, await asyncio.to_thread(seen, svc, dev)

    both, old_only = asyncio.run(main())
    assert both == (True, BUILD_12)
    assert old_only == (True, SNAPSHOT["app_version"])


def test_a_session_the_relay_never_made_ready_is_not_online(svc, dev):
    svc.relay_challenge(fault="stall_after_hello")

    async def scenario(ws):
        await send(ws, {"token": dev.token})
        await asyncio.to_thread(svc.relay_wait_session, dev.id, "stalled")
        await send(ws, {**SNAPSHOT, "app_version": BUILD_12})
        # Frames are read in order: once the ping is recorded, the snapshot has been too.
        await send(ws, {"type": "ping"})
        deadline = time.monotonic() + 5
        while len(await asyncio.to_thread(svc.relay_frames, direction="in")) < 3:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.02)
        return await asyncio.to_thread(seen, svc, dev)

    assert run(scenario, svc.base) == (False, "")


@pytest.mark.parametrize("snapshot, shown", [
    ({k: v for k, v in SNAPSHOT.items() if k != "app_version"}, ""),
    ({**SNAPSHOT, "app_version": 12}, ""),
    ({**SNAPSHOT, "app_version": "win7-control-0.9+11"}, "win7-control-0.9+11"),
])
def test_app_version_is_always_a_text_and_not_judged(svc, dev, snapshot, shown):
    # A wrong build is the monitor's to refuse, so it is shown as sent; only a non-text is not.
    assert while_up(svc, dev, lambda: seen(svc, dev), snapshot) == (True, shown)


@pytest.mark.parametrize("caller, target, status, detail", [
    ("none", "dev", 401, "invalid or expired token"),
    ("nonsense", "dev", 401, "invalid or expired token"),
    ("signed_out", "dev", 401, "invalid or expired token"),
    ("bob", "dev", 404, "not found"),
    ("laptop", "bob", 404, "not found"),
    ("laptop", "unknown", 404, "not found"),
    ("laptop", "dev", 200, None),
])
def test_only_a_valid_token_of_the_same_account_sees_the_device(svc, account, dev, caller, target, status, detail):
    laptop = signed_in(svc)
    svc.create_account("bob", PASSWORD)
    bob = signed_in(svc, "bob")
    token = {"none": None, "nonsense": "nonsense", "signed_out": laptop.token, "bob": bob.token,
             "laptop": laptop.token}[caller]
    if caller == "signed_out":
        assert call(svc.port, "POST", "api/logout", {}, laptop.token).status == 200
    device_id = {"dev": dev.id, "bob": bob.id, "unknown": "dev-0123456789abcdef"}[target]

    # dev's program is up throughout: a refusal must not depend on what there is to hide.
    a = while_up(svc, dev, lambda: view(svc, device_id, token))
    assert a.status == status, a.body
    if detail is None:
        body = a.json()
        assert (body["id"], body["online"], body["app_version"]) == (dev.id, True, BUILD_12)
    else:
        assert a.json() == {"detail": detail}


@pytest.mark.parametrize("offline, shown_online", [
    (["dev"], False),
    (["*"], False),
    (["dev-0123456789abcdef"], True),
    ([], True),
])
def test_the_offline_fault_hides_a_running_program(svc, dev, offline, shown_online):
    svc.settings(host_view_offline=[dev.id if d == "dev" else d for d in offline])
    phase, shown = while_up(svc, dev, lambda: (svc.relay_sessions(dev.id)[-1]["phase"], seen(svc, dev)))
    assert phase == "ready"
    # The build stays as sent, so a monitor that ignores "online" would still be caught.
    assert shown == (shown_online, BUILD_12)


def test_the_offline_fault_takes_a_list_of_device_ids_and_reset_clears_it(svc, dev):
    with pytest.raises(ControlError) as refused:
        svc.settings(host_view_offline=dev.id)
    assert refused.value.status == 400
    assert svc.settings(host_view_offline=[dev.id])["host_view_offline"] == [dev.id]
    svc.reset()
    assert svc.settings()["host_view_offline"] == []


# ----- the build a snapshot names


@pytest.mark.parametrize("version", [
    "win7-control-0.8.1+11",
    "win7-control-0.8.1+12",
    "win7-control-0.8.1+1",
    "win7-control-0.8.1+10",
    "win7-control-0.8.1+9876543210",
])
def test_a_snapshot_of_any_build_passes(version):
    assert snapshot_problems({**SNAPSHOT, "app_version": version}) == []


@pytest.mark.parametrize("version", [
    None,
    12,
    "",
    "win7-control-0.8.1+",
    "win7-control-0.9+11",
    "win7-control-0.8.1+012",
    "win7-control-0.8.1+0",
    "win7-control-0.8.1+12a",
    "win7-control-0.8.1+12\n",
    " win7-control-0.8.1+12",
    "win7-control-0x8x1+12",
    "win7-control-0.8.1 12",
    "win7-control-0.8.1+١٢",
])
def test_a_snapshot_with_another_app_version_is_reported(version):
    snapshot = {**SNAPSHOT, "app_version": version}
    assert snapshot_problems(snapshot) == [f"app_version: {version!r}"]


def test_a_snapshot_without_app_version_is_reported_once():
    snapshot = {k: v for k, v in SNAPSHOT.items() if k != "app_version"}
    assert snapshot_problems(snapshot) == ["app_version: None"]
