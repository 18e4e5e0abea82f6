"""A stand-in stopped (SIGTERM) and started again with the same state file, port and CA directory, as a
soak run restarts it: everything a signed-in, paired client depends on carries over."""

import copy
import os
import time
from types import SimpleNamespace

from devservice import spawn
from relay_helpers import Dev
from svc_helpers import PASSWORD, Device, call, pair_response
from test_conversations import security, submit, view_of
from test_desktop import refusals
from test_files import PC, STAT, serve

REPLY_SECONDS = 5  # long enough to be still owed at the stop, even on a loaded machine


def stored(svc):
    """What the control API lists of the stored records that do not move on by themselves."""
    return {"accounts": svc.call("GET", "accounts")["accounts"], "devices": svc.devices(), "owners": svc.owners(),
            "pairings": svc.pairings(), "conversations": svc.conversations()}


def restored(svc, dev):
    return call(svc.port, "GET", "api/security/restored-grants", token=dev.token).json()


def wait_for(check, timeout=15):
    deadline = time.monotonic() + timeout
    while not (found := check()) and time.monotonic() < deadline:
        time.sleep(0.1)
    return found


def test_a_restart_on_the_same_state_keeps_what_a_paired_client_depends_on(tmp_path, ca_dir):
    args = ("--state", str(tmp_path / "state.json"), "--account", f"alice:{PASSWORD}",
            "--agent-reply-seconds", str(REPLY_SECONDS))
    first = spawn(*args, ca_dir=ca_dir)
    try:
        account = first.call("GET", "accounts")["accounts"][0]
        dev = Dev(first, account)
        client = SimpleNamespace(id=dev.id, key=dev.device.key, token=dev.token)  # as the conversation helpers take it
        entry = pair_response(first, dev)
        chosen = first.add_conversation("alice")["conversation_id"]
        selected = call(first.port, "POST", f"api/conversations/{chosen}/select", token=dev.token,
                        body={"expected_revision": 1, "request_id": "win7-select-" + os.urandom(24).hex()})
        assert selected.status == 200, selected.body
        waiting = "win7-" + os.urandom(24).hex()
        assert submit(first, client, chosen, waiting, text="Перед перезапуском").status == 200
        plain = Dev(first, account, keyed=False)
        before, grants_before = stored(first), restored(first, dev)
        # The last change before the stop: an owner-signed grant for a device that never paired.
        grant_id = first.sign_grant(plain.id)["fields"]["id"]
        assert [j["state"] for j in first.jobs(waiting)] == ["running"], "answered before the stop"
    finally:
        assert first.stop() == 0

    second = spawn(*args, port=first.port, ca_dir=ca_dir)
    try:
        # Conversations are compared once the owed answer is in: it may come at any moment now.
        assert {**stored(second), "conversations": []} == {**before, "conversations": []}
        assert restored(second, dev) == grants_before
        assert second.sign_grant(plain.id)["fields"]["id"] == grant_id
        me = call(second.port, "GET", "api/me", token=dev.token)
        assert (me.status, me.json()["id"]) == (200, dev.id)

        # The agent answers the task taken up before the stop, as a stand-in that ran on would have.
        job = wait_for(lambda: [j for j in second.jobs(waiting) if j["state"] == "completed"])
        assert job, second.jobs(waiting)
        expected = copy.deepcopy(before["conversations"])
        next(c for c in expected if c["conversation_id"] == chosen)["messages"].append(
            {"role": "assistant", "text": "Готово: Перед перезапуском"})
        assert second.conversations() == expected
        current = call(second.port, "GET", "api/conversations/current", token=dev.token).json()
        assert (current["conversation_id"], current["busy"], current["selection_revision"]) == (chosen, False, 2)

        # A task signed under the grant paired before the restart is verified link by link.
        command_id = "win7-" + os.urandom(24).hex()
        network = account["network_id"]
        block = security(client, entry["grant"], view_of(second, client, chosen), network, command_id, "после",
                         False)
        assert submit(second, client, chosen, command_id, text="после", block=block).status == 200
        assert second.tasks(command_id)[0]["verification"] == "ok"

        # The relay takes the device back on its bound key; the main device's desktop commands verify
        # under the key the device kept from pairing, and its receipts under the device's key.
        pc = PC(dev)

        def answer(frame):
            wrong = refusals(frame, entry, dev.id, int(time.time()))
            return [("failed", "desktop_signature_invalid:" + ",".join(wrong))] if wrong else pc.answer(frame, STAT)

        _, result = serve(second, dev, lambda: second.relay_file(dev.id, "file.stat", {"resource": "r-1"}), answer)
        assert result == STAT
        assert second.relay_sessions(dev.id)[-1]["proof"] == "accepted"

        # The remembered session carries on: its refresh token still renews it.
        again = Device(second.port, key=dev.device.key)
        again.request.update(auth_secret=dev.session["refresh_token"], device_id=dev.id,
                             public_key=dev.device.public_key)
        _, renewed = again.sign_in("refresh")
        assert renewed["device"]["id"] == dev.id
    finally:
        assert second.stop() == 0
