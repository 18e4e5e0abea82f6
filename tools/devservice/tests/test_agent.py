"""The shared agent that answers a submitted task after agent_reply_seconds, and devices that a
sign-in makes trusted at once with auto_approve: off by default, through the settings call and as
start options."""

import http.client
import os
import subprocess
import sys
import time
from types import SimpleNamespace

import pytest

from devservice import ControlError, spawn
from devservice.client import PACKAGE_ROOT
from svc_helpers import PASSWORD, Device, call, signed_in

TEXT = "Проверь диск C:\nи пришли отчёт"
REPLY = "Готово: Проверь диск C:"


@pytest.fixture
def pc(svc, account):
    return signed_in(svc)


def new_command_id():
    return "win7-" + os.urandom(24).hex()


def submit(svc, pc, conv_id, command_id, text=TEXT):
    """The answer, or None when the connection was closed without one."""
    body = {"command_id": command_id, "text": text, "full_access": False}
    try:
        return call(svc.port, "POST", f"api/conversations/{conv_id}/commands", body=body, token=pc.token)
    except (http.client.HTTPException, ConnectionError):
        return None


def current(svc, pc):
    got = call(svc.port, "GET", "api/conversations/current", token=pc.token)
    assert got.status == 200, got.body
    return got.json()


def job_state(svc, command_id):
    (job,) = svc.jobs(command_id)
    return job["state"]


def wait_until(probe, timeout=15):
    """Polls probe() until it gives something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        found = probe()
        if found:
            return found
        assert time.monotonic() < deadline, "nothing came in time"
        time.sleep(0.05)


def answers(view):
    return [m["text"] for m in view["messages"] if m["role"] == "assistant"]


def answered(svc, pc, count=1):
    """The conversation once it holds `count` answers of the agent."""
    return wait_until(lambda: (lambda v: v if len(answers(v)) >= count else None)(current(svc, pc)))


# ----- the agent


def test_agent_is_off_by_default_and_leaves_the_job_queued(svc, account, pc):
    assert svc.settings()["agent_reply_seconds"] == 0
    cid = new_command_id()
    assert submit(svc, pc, account["conversation_id"], cid).status == 200
    time.sleep(0.5)  # long enough for an agent that wrongly answers at once
    view = current(svc, pc)
    assert (view["messages"], view["busy"], job_state(svc, cid)) == ([], False, "queued")


def test_agent_takes_up_a_task_at_once_and_answers_after_the_delay(svc, account, pc):
    delay = 1.0
    svc.settings(agent_reply_seconds=delay)
    cid = new_command_id()
    sent = time.monotonic()
    assert submit(svc, pc, account["conversation_id"], cid).json() == {"command_id": cid}
    view = current(svc, pc)
    assert view["messages"] == [{"role": "user", "text": TEXT}] and view["busy"] is True
    (job,) = svc.jobs(cid)
    assert job["state"] == "running" and job["updated"] >= job["created"]
    assert [j["state"] for j in call(svc.port, "GET", "api/jobs", token=pc.token).json()] == ["running"]

    view = answered(svc, pc)
    assert time.monotonic() - sent >= delay * 0.9
    assert view["messages"] == [{"role": "user", "text": TEXT}, {"role": "assistant", "text": REPLY}]
    assert view["busy"] is False
    (done,) = svc.jobs(cid)
    assert done["state"] == "completed" and done["updated"] >= job["updated"]
    # The conversation's own view and the control listing hold the same messages.
    assert call(svc.port, "GET", f"api/conversations/{account['conversation_id']}",
                token=pc.token).json()["messages"] == view["messages"]
    assert svc.conversations("alice")[0]["messages"] == view["messages"]


def test_answer_names_the_first_line_cut_to_200_characters(svc, account, pc):
    svc.settings(agent_reply_seconds=0.2)
    cases = [
        ("одна строка", "одна строка"),
        ("первая\r\nвторая", "первая"),
        ("первая\rвторая", "первая"),
        ("\nпосле пустой строки", ""),
        ("я" * 250 + "\nвторая", "я" * 200),
        ("😀" * 201, "😀" * 200),  # characters are code points
        ("  отступ  \nвторая", "  отступ  "),
    ]
    for text, _ in cases:
        assert submit(svc, pc, account["conversation_id"], new_command_id(), text).status == 200
    view = answered(svc, pc, len(cases))
    assert answers(view) == ["Готово: " + line for _, line in cases]
    assert [m["text"] for m in view["messages"] if m["role"] == "user"] == [text for text, _ in cases]
    assert view["busy"] is False and {j["state"] for j in svc.jobs()} == {"completed"}


def test_conversation_stays_busy_until_its_last_task_is_answered(svc, account, pc):
    other = svc.add_conversation("alice")
    svc.settings(agent_reply_seconds=0.2)
    quick = new_command_id()
    assert submit(svc, pc, account["conversation_id"], quick).status == 200
    svc.settings(agent_reply_seconds=600)  # the delay counts from the submission, as it was then
    slow, elsewhere = new_command_id(), new_command_id()
    assert submit(svc, pc, account["conversation_id"], slow).status == 200
    assert submit(svc, pc, other["conversation_id"], elsewhere).status == 200

    view = answered(svc, pc)
    assert answers(view) == [REPLY] and view["busy"] is True
    assert {cid: job_state(svc, cid) for cid in (quick, slow, elsewhere)} == {
        quick: "completed", slow: "running", elsewhere: "running"}


@pytest.mark.parametrize("fault", ["drop", "server_error", "other_id"])
def test_answer_comes_although_a_fault_struck_the_submission_answer(svc, account, pc, fault):
    svc.settings(agent_reply_seconds=0.2)
    svc.command_fault(fault)
    cid = new_command_id()
    got = submit(svc, pc, account["conversation_id"], cid)
    assert (got is None) == (fault == "drop")
    view = answered(svc, pc)
    assert view["messages"] == [{"role": "user", "text": TEXT}, {"role": "assistant", "text": REPLY}]
    assert view["busy"] is False and job_state(svc, cid) == "completed"
    assert [(t["fault"], t["job"]) for t in svc.tasks()] == [(fault, True)]


def test_refused_submission_gets_no_answer(svc, account, pc):
    svc.settings(agent_reply_seconds=0.2, require_security=True)
    assert submit(svc, pc, account["conversation_id"], new_command_id()).status == 403
    time.sleep(0.5)
    view = current(svc, pc)
    assert (view["messages"], view["busy"], svc.jobs()) == ([], False, [])


@pytest.mark.parametrize("state", ["failed", "cancelled", None])
def test_state_set_meanwhile_is_kept_and_the_answer_still_comes(svc, account, pc, state):
    svc.settings(agent_reply_seconds=1.0)
    cid = new_command_id()
    assert submit(svc, pc, account["conversation_id"], cid).status == 200
    assert svc.set_job_state(cid, state)["state"] == state
    view = answered(svc, pc)
    assert answers(view) == [REPLY] and view["busy"] is False
    assert job_state(svc, cid) == state


def test_reset_before_the_answer_does_no_harm(svc, account, pc, caplog):
    svc.settings(agent_reply_seconds=0.5)
    assert submit(svc, pc, account["conversation_id"], new_command_id()).status == 200
    svc.reset()
    again = svc.create_account("alice", PASSWORD)
    fresh = signed_in(svc)
    time.sleep(1.0)  # past the moment the dropped task would have been answered
    view = current(svc, fresh)
    assert (view["conversation_id"], view["messages"], view["busy"]) == (again["conversation_id"], [], False)
    assert svc.jobs() == []
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []  # no failed callback
    # The service still answers tasks as before.
    svc.settings(agent_reply_seconds=0.2)
    assert submit(svc, fresh, again["conversation_id"], new_command_id()).status == 200
    assert answers(answered(svc, fresh)) == [REPLY]


def test_reset_that_keeps_the_state_keeps_the_answer_coming(svc, account, pc):
    svc.settings(agent_reply_seconds=0.5)
    cid = new_command_id()
    assert submit(svc, pc, account["conversation_id"], cid).status == 200
    svc.reset(keep_state=True)
    assert answers(answered(svc, pc)) == [REPLY] and job_state(svc, cid) == "completed"


# ----- the settings


@pytest.mark.parametrize("changes", [
    {"agent_reply_seconds": -1},
    {"agent_reply_seconds": "1"},
    {"agent_reply_seconds": True},
    {"agent_reply_seconds": None},
    {"auto_approve": "yes"},
    {"auto_approve": 1},
])
def test_settings_refuse_values_they_cannot_take(svc, changes):
    with pytest.raises(ControlError) as refused:
        svc.settings(**changes)
    assert refused.value.status == 400
    assert (svc.settings()["agent_reply_seconds"], svc.settings()["auto_approve"]) == (0, False)


def test_settings_take_fractions_of_a_second_and_reset_restores_the_defaults(svc):
    assert svc.settings(agent_reply_seconds=0.25, auto_approve=True)["agent_reply_seconds"] == 0.25
    svc.reset()
    assert (svc.settings()["agent_reply_seconds"], svc.settings()["auto_approve"]) == (0, False)


# ----- devices approved at once


def plain_login(svc):
    got = call(svc.port, "POST", "api/login",
               body={"username": "alice", "password": PASSWORD, "device_name": "pc", "kind": "host"})
    assert got.status == 200, got.body
    return got.json()["device"], got.json()["token"]


def remembered_login(svc):
    _, session = Device(svc.port).sign_in("login", {"username": "alice", "password": PASSWORD})
    return session["device"], session["token"]


@pytest.mark.parametrize("sign_in", [plain_login, remembered_login], ids=["plain", "remembered"])
@pytest.mark.parametrize("auto_approve", [False, True])
def test_auto_approve_makes_a_signed_in_device_trusted(svc, account, sign_in, auto_approve):
    before, _ = plain_login(svc)  # made before the setting changed
    svc.settings(auto_approve=auto_approve)
    device, token = sign_in(svc)
    assert device["trusted"] is auto_approve
    stored = {d["id"]: d["trusted"] for d in svc.devices()}
    assert (stored[device["id"]], stored[before["id"]]) == (auto_approve, False)
    assert call(svc.port, "GET", "api/me", token=token).json()["trusted"] is auto_approve
    status = call(svc.port, "GET", "api/conversations/current", token=token).status
    assert status == (200 if auto_approve else 403)


# ----- start options


def test_start_options_set_both_and_reset_returns_to_them(tmp_path, ca_dir):
    with spawn("--agent-reply-seconds", "0.2", "--auto-approve", "--account", f"alice:{PASSWORD}",
               ready_file=tmp_path / "ready.json", ca_dir=ca_dir) as svc:
        settings = svc.settings()
        assert (settings["agent_reply_seconds"], settings["auto_approve"]) == (0.2, True)
        device, token = plain_login(svc)
        assert device["trusted"] is True
        pc = SimpleNamespace(token=token)
        assert submit(svc, pc, current(svc, pc)["conversation_id"], new_command_id()).status == 200
        assert answers(answered(svc, pc)) == [REPLY]

        svc.settings(agent_reply_seconds=0, auto_approve=False)
        svc.reset()
        settings = svc.settings()
        assert (settings["agent_reply_seconds"], settings["auto_approve"]) == (0.2, True)


@pytest.mark.parametrize("value", ["-1", "nan", "inf"])
def test_start_refuses_a_delay_it_cannot_use(tmp_path, value):
    r = subprocess.run([sys.executable, "-m", "devservice", "start", "--port", "0", "--agent-reply-seconds", value,
                        "--ready-file", str(tmp_path / "ready.json"), "--ca-dir", str(tmp_path / "ca")],
                       cwd=PACKAGE_ROOT, capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and "agent_reply_seconds" in r.stderr
    assert not (tmp_path / "ready.json").exists()
