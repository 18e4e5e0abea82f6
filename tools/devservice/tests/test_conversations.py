"""Conversations and tasks as a client meets them: a conversation's view, choosing the coordinating
conversation, submitting a task with its security block (each link of the chain broken in turn),
the job list, the faults a test asks for, and the command line."""

import base64
import hashlib
import http.client
import json
import os
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from devservice import ControlError, canonical
from devservice.client import PACKAGE_ROOT
from svc_helpers import PASSWORD, Device, call, pair_request, parse_link, signed_in

INTENT_ORDER = ("type", "id", "network", "sender", "target", "project_id", "text", "action", "full_access",
                "attachments", "model", "effort", "account_identity", "conversation_id", "native_thread_id",
                "job_id", "request_id", "decision")
TEXT = "Проверь <диск> & отчёт"


@pytest.fixture
def pc(svc, account):
    return signed_in(svc)


def b64(raw):
    return base64.b64encode(raw).decode()


def new_command_id():
    return "win7-" + os.urandom(24).hex()


def other_key():
    return b64(Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def ordered(pairs):
    """A JSON object with its members in exactly the given order, each value in canonical form."""
    return "{" + ",".join(canonical.write_string(k) + ":" + canonical.dumps(v) for k, v in pairs) + "}"


def intent(command_id, network, sender, view, text, full_access):
    """The task's payload members, in the fixed order, from the conversation view the client read."""
    def optional(key):
        return "" if view.get(key) is None else view[key]
    values = {"type": "command", "id": command_id, "network": network, "sender": sender, "target": view["host_id"],
              "project_id": optional("selected_id"), "text": text, "action": "run", "full_access": full_access,
              "attachments": [], "model": "", "effort": "", "account_identity": "",
              "conversation_id": optional("conversation_id"), "native_thread_id": optional("thread_id"),
              "job_id": "", "request_id": "", "decision": ""}
    return [(k, values[k]) for k in INTENT_ORDER]


def signed_text(body, key):
    return {"body": b64(body.encode()), "signature": b64(key.sign(body.encode()))}


def security(pc, grant, view, network, command_id, text, full_access, *, command=None, signer=None,
             payload=None, lifetime=45, issued=None, spelling=None):
    """The security block as the client builds it; the keywords spoil one piece of it."""
    fields = json.loads(base64.b64decode(grant["body"]))
    payload = payload if payload is not None else ordered(intent(command_id, network, pc.id, view, text, full_access))
    issued = int(time.time()) if issued is None else issued
    cmd = {"version": 1, "kind": "command", "network": network, "id": command_id, "subject": pc.id,
           "target": view["host_id"], "grant_id": fields["id"], "grant_revision": fields["revision"],
           "action": "agent.turn.start", "resource": "ai-workspace", "epoch": 0, "issued": issued,
           "expires": issued + lifetime, "payload_hash": hashlib.sha256(payload.encode()).hexdigest(),
           **(command or {})}
    signed_command = signed_text(ordered(list(cmd.items())), signer or pc.key)
    parts = {"payload": b64(payload.encode()), "grant": grant, "command": signed_command}
    return (spelling or canonical_block)(parts)


def canonical_block(p):
    def signed(s):
        return ordered([("body", s["body"]), ("signature", s["signature"])])
    return ('{"payload":' + canonical.write_string(p["payload"]) + ',"request":{"grant":' + signed(p["grant"])
            + ',"command":' + signed(p["command"]) + "}}")


def paired_grant(svc, pc):
    """The grant exactly as the device stores it after pairing with the main device."""
    table = parse_link(svc.pairing_link("alice")["link"])
    body = {"target": table["target"], "packet": pair_request(table, pc.id, pc.public_key)}
    assert call(svc.port, "POST", f"api/security/pairings/{table['id']}", body=body, token=pc.token).status == 200
    svc.answer_pairing(table["id"])
    packet = call(svc.port, "GET", f"api/security/pairings/{table['id']}/result", token=pc.token).json()["packet"]
    return json.loads(base64.b64decode(packet["body"]))["grant"]


def view_of(svc, pc, conv_id):
    got = call(svc.port, "GET", f"api/conversations/{conv_id}", token=pc.token)
    assert got.status == 200, got.body
    return got.json()


def submit(svc, pc, conv_id, command_id, text=TEXT, full_access=False, block=None, **extra):
    body = {"command_id": command_id, "text": text, "full_access": full_access, **extra}
    if block is not None:
        body["security"] = block
    return call(svc.port, "POST", f"api/conversations/{conv_id}/commands", body=body, token=pc.token)


def api_jobs(svc, pc):
    got = call(svc.port, "GET", "api/jobs", token=pc.token)
    assert got.status == 200, got.body
    return got.json()


# ----- the conversation view and the selection


def test_view_names_the_host_that_owns_the_grant_and_only_for_the_own_account(svc, account, pc):
    view = view_of(svc, pc, account["conversation_id"])
    assert list(view) == ["conversation_id", "host_id", "selected_id", "thread_id", "title", "messages",
                          "selection_revision"]
    assert view["conversation_id"] == account["conversation_id"] and view["host_id"] == account["main_device"]
    assert view["host_id"] == svc.owners()[0]["target"] and view["selection_revision"] == 1
    assert view["selected_id"].startswith("project-") and view["thread_id"].startswith("thread-")
    current = call(svc.port, "GET", "api/conversations/current", token=pc.token).json()
    assert current["conversation_id"] == view["conversation_id"] and current["selection_revision"] == 1

    bob = svc.create_account("bob", "password456")
    untrusted = signed_in(svc, trusted=False)
    for conv_id, token, status in [(bob["conversation_id"], pc.token, 404), ("0" * 32, pc.token, 404),
                                   (account["conversation_id"], untrusted.token, 403),
                                   (account["conversation_id"], "", 401)]:
        assert call(svc.port, "GET", f"api/conversations/{conv_id}", token=token).status == status, conv_id


def select(svc, pc, conv_id, revision, request_id=None, **extra):
    body = {"expected_revision": revision, "request_id": request_id or "win7-select-" + os.urandom(24).hex(),
            **extra}
    return call(svc.port, "POST", f"api/conversations/{conv_id}/select", body=body, token=pc.token)


def test_select_makes_the_coordinating_conversation_and_bumps_the_revision(svc, account, pc):
    other = svc.add_conversation("alice", set={"title": "Второй"})
    assert other["selected"] is False and other["host_id"] == account["main_device"]
    done = select(svc, pc, other["conversation_id"], 1)
    assert done.status == 200 and done.json() == {"conversation_id": other["conversation_id"], "selection_revision": 2}
    current = call(svc.port, "GET", "api/conversations/current", token=pc.token).json()
    assert (current["conversation_id"], current["thread_title"], current["selection_revision"]) == (
        other["conversation_id"], "Второй", 2)
    assert view_of(svc, pc, account["conversation_id"])["selection_revision"] == 2
    assert {c["conversation_id"]: c["selected"] for c in svc.conversations("alice")} == {
        account["conversation_id"]: False, other["conversation_id"]: True}

    stale = select(svc, pc, account["conversation_id"], 1)
    assert stale.status == 409 and "revision is 2, not 1" in stale.json()["detail"]
    assert svc.conversations("alice")[1]["selected"] is True  # the refused choice changed nothing
    assert select(svc, pc, account["conversation_id"], 2).status == 200


@pytest.mark.parametrize("revision, request_id, extra, status", [
    ("1", None, {}, 400),
    (True, None, {}, 400),
    (1.0, None, {}, 400),
    (1, "select-" + "a" * 48, {}, 400),
    (1, "win7-select-" + "A" * 48, {}, 400),
    (1, "win7-select-abc", {}, 400),
    (1, None, {"conversation_id": "x"}, 400),
], ids=["text-revision", "flag-revision", "float-revision", "no-prefix", "upper-hex", "short-id", "extra-key"])
def test_select_refuses_a_bad_body_and_changes_nothing(svc, account, pc, revision, request_id, extra, status):
    other = svc.add_conversation("alice")
    assert select(svc, pc, other["conversation_id"], revision, request_id, **extra).status == status
    assert view_of(svc, pc, account["conversation_id"])["selection_revision"] == 1
    assert svc.conversations("alice")[0]["selected"] is True


def test_select_of_another_accounts_conversation_is_not_found(svc, account, pc):
    bob = svc.create_account("bob", "password456")
    assert select(svc, pc, bob["conversation_id"], 1).status == 404
    assert [c["selected"] for c in svc.conversations("bob")] == [True]


# ----- submission with a correct security block


def test_correct_block_from_a_paired_grant_is_accepted_and_makes_a_queued_job(svc, account, pc):
    grant = paired_grant(svc, pc)
    conv = account["conversation_id"]
    view = view_of(svc, pc, conv)
    cid = new_command_id()
    block = security(pc, grant, view, account["network_id"], cid, TEXT, True)
    assert "\\u003c" in base64.b64decode(json.loads(block)["payload"]).decode()  # <, > and & escaped as signed
    answer = submit(svc, pc, conv, cid, TEXT, True, block)
    assert answer.status == 200, answer.body
    assert answer.json() == {"command_id": cid}
    (job,) = svc.jobs()
    assert {k: job[k] for k in ("command_id", "state", "device_id", "conversation_id", "full_access")} == {
        "command_id": cid, "state": "queued", "device_id": pc.id, "conversation_id": conv, "full_access": True}
    (task,) = svc.tasks()
    assert (task["verification"], task["status"], task["job"], task["security"]) == ("ok", 200, True, block)
    assert api_jobs(svc, pc) == [{"command_id": cid, "state": "queued", "conversation_id": conv,
                                  "created": job["created"]}]


@pytest.mark.parametrize("change, omit", [
    pytest.param({"selected_id": 7}, ["thread_id"], id="number-project-no-thread"),
    pytest.param({"selected_id": None, "thread_id": None}, [], id="null-project-and-thread"),
    pytest.param({}, ["selected_id", "thread_id"], id="both-absent"),
    pytest.param({"selected_id": {"b": 1, "a": [True]}}, [], id="table-project"),
])
def test_optional_view_values_travel_as_the_client_reads_them(svc, account, pc, change, omit):
    conv = svc.add_conversation("alice", set=change, omit=omit)["conversation_id"]
    grant = svc.sign_grant(pc.id)["grant"]
    view = view_of(svc, pc, conv)
    assert all(k not in view for k in omit)
    cid = new_command_id()
    answer = submit(svc, pc, conv, cid, block=security(pc, grant, view, account["network_id"], cid, TEXT, False))
    assert answer.status == 200, answer.body
    # null written where the client must write "" is one of the refusals.
    cid2 = new_command_id()
    spoiled = [(k, None if k == "native_thread_id" else v)
               for k, v in intent(cid2, account["network_id"], pc.id, view, TEXT, False)]
    refused = submit(svc, pc, conv, cid2, block=security(pc, grant, view, account["network_id"], cid2, TEXT, False,
                                                         payload=ordered(spoiled)))
    assert refused.status == 403 and refused.json()["detail"].startswith("payload: native_thread_id is null")


# ----- each link of the chain broken in turn

NOW = "now"  # (NOW, seconds) in a grant choice: that many seconds from the moment of the test


def at(now, choice):
    return {k: (now + v[1] if isinstance(v, tuple) and v[0] is NOW else v) for k, v in choice.items()}


def swapped(pairs, a, b):
    pairs = list(pairs)
    i, j = [k for k, _ in pairs].index(a), [k for k, _ in pairs].index(b)
    pairs[i], pairs[j] = pairs[j], pairs[i]
    return pairs


def changed(pairs, key, value):
    return [(k, value if k == key else v) for k, v in pairs]


def reordered_request(p):
    def signed(s):
        return ordered([("body", s["body"]), ("signature", s["signature"])])
    return ('{"payload":' + canonical.write_string(p["payload"]) + ',"request":{"command":' + signed(p["command"])
            + ',"grant":' + signed(p["grant"]) + "}}")


# (grant choice with (NOW, seconds) for times, sign_grant options, build keywords, status, detail start)
BROKEN = [
    ("owner-signature", {}, {"other_signer": True}, {}, 403,
     "grant: signature does not verify under the network owner's root key"),
    ("subject", {}, {"device": "other"}, {}, 403, "grant: subject "),
    ("subject-key", {}, {"subject_key": "other"}, {}, 403, "grant: subject_key is not the calling device's"),
    ("target", {"target": "dev-0000000000000000"}, {}, {}, 403, "grant: target \"dev-0000000000000000\""),
    ("network", {"network": "network-0000000000000000"}, {}, {}, 403, "grant: network \"network-0000000000000000\""),
    ("expired", {"not_before": (NOW, -7200), "expires": (NOW, -1)}, {}, {}, 403, "grant: expired at"),
    ("not-yet-valid", {"not_before": (NOW, 120)}, {}, {}, 403, "grant: not valid before"),
    ("ends-before-command", {"expires": (NOW, 30)}, {}, {}, 403, "grant: ends at"),
    ("no-action", {"actions": ["agent.turn.stop"]}, {}, {}, 403, "grant: actions lack agent.turn.start"),
    ("null-actions", {"actions": None}, {}, {}, 403, "grant: actions lack agent.turn.start"),
    ("no-resource", {"resources": []}, {}, {}, 403, "grant: resources lack ai-workspace"),
    ("command-other-key", {}, {}, {"signer": "other"}, 403,
     "command: signature does not verify under the device's key"),
    ("grant-id", {}, {}, {"command": {"grant_id": "grant-other"}}, 403, "command: grant_id is \"grant-other\""),
    ("grant-revision", {}, {}, {"command": {"grant_revision": 2}}, 403, "command: grant_revision is 2, not 1"),
    ("command-id", {}, {}, {"command": {"id": "win7-" + "0" * 48}}, 403, "command: id is"),
    ("command-subject", {}, {}, {"command": {"subject": "dev-0000000000000000"}}, 403, "command: subject is"),
    ("command-target", {}, {}, {"command": {"target": "dev-0000000000000000"}}, 403, "command: target is"),
    ("command-action", {}, {}, {"command": {"action": "agent.turn.stop"}}, 403, "command: action is"),
    ("command-epoch", {}, {}, {"command": {"epoch": 1}}, 403, "command: epoch is 1, not 0"),
    ("lifetime-44", {}, {}, {"lifetime": 44}, 403, "command: lives 44 s"),
    ("lifetime-46", {}, {}, {"lifetime": 46}, 403, "command: lives 46 s"),
    ("command-expired", {}, {}, {"issued": "past"}, 403, "command: expired at"),
    ("payload-hash", {}, {}, {"command": {"payload_hash": "0" * 64}}, 403, "payload: SHA-256 is"),
    ("payload-order", {}, {}, {"payload": lambda p: swapped(p, "text", "action")}, 403,
     "payload: keys are not in the fixed order"),
    ("payload-sorted", {}, {}, {"payload": lambda p: sorted(p)}, 403, "payload: keys are not in the fixed order"),
    ("payload-text", {}, {}, {"payload": lambda p: changed(p, "text", TEXT + ".")}, 403, "payload: text is"),
    ("payload-full-access", {}, {}, {"payload": lambda p: changed(p, "full_access", True)}, 403,
     "payload: full_access is true, not false"),
    ("payload-missing-key", {}, {}, {"payload": lambda p: p[:-1]}, 403, "payload: keys missing ['decision']"),
    ("payload-spaces", {}, {}, {"payload": lambda p: ordered(p).replace(",", ", ")}, 403,
     "payload: not the canonical text"),
    ("block-request-order", {}, {}, {"spelling": reordered_request}, 400, "security: not its canonical JSON text"),
    ("block-spaces", {}, {}, {"spelling": lambda p: canonical_block(p).replace(":", ": ")}, 400,
     "security: not its canonical JSON text"),
    ("block-not-json", {}, {}, {"spelling": lambda p: canonical_block(p)[:-1]}, 400, "security: not a JSON text"),
]


@pytest.mark.parametrize("grant_choice, sign_options, build, status, detail", [case[1:] for case in BROKEN],
                         ids=[case[0] for case in BROKEN])
def test_a_broken_link_is_refused_with_its_name_and_makes_no_job(svc, account, pc, grant_choice, sign_options,
                                                                 build, status, detail):
    now = int(time.time())
    options = dict(sign_options)
    subject = pc.id
    if options.pop("device", None) == "other":
        subject = signed_in(svc).id
        options["subject_key"] = pc.public_key
    if options.get("subject_key") == "other":
        options["subject_key"] = other_key()
    grant = svc.sign_grant(subject, at(now, grant_choice), **options)["grant"]
    conv = account["conversation_id"]
    view = view_of(svc, pc, conv)
    cid = new_command_id()
    build = dict(build)
    if build.get("signer") == "other":
        build["signer"] = Ed25519PrivateKey.generate()
    if build.get("issued") == "past":
        build["issued"] = now - 100
    if callable(build.get("payload")):
        spoil = build["payload"](intent(cid, account["network_id"], pc.id, view, TEXT, False))
        build["payload"] = spoil if isinstance(spoil, str) else ordered(spoil)
    block = security(pc, grant, view, account["network_id"], cid, TEXT, False, **build)
    answer = submit(svc, pc, conv, cid, TEXT, False, block)
    assert answer.status == status, answer.body
    assert answer.json()["detail"].startswith(detail), answer.json()["detail"]
    assert svc.jobs() == [] and api_jobs(svc, pc) == []
    (task,) = svc.tasks()
    assert (task["verification"], task["status"], task["job"]) == (answer.json()["detail"], status, False)

    # The same submission with the block left intact goes through: the refusal was that link alone.
    if grant_choice or sign_options:
        grant = svc.sign_grant(pc.id)["grant"]
    good = security(pc, grant, view, account["network_id"], cid, TEXT, False)
    assert submit(svc, pc, conv, cid, TEXT, False, good).status == 200
    assert [j["command_id"] for j in svc.jobs()] == [cid]


def test_a_device_without_a_bound_key_cannot_pass_a_block(svc, account, pc):
    login = call(svc.port, "POST", "api/login", body={"username": "alice", "password": PASSWORD,
                                                      "device_name": "Win7", "kind": "host"}).json()
    svc.approve(login["device"]["id"])
    plain = type("Plain", (), {"id": login["device"]["id"], "token": login["token"], "key": pc.key})()
    grant = svc.sign_grant(plain.id, subject_key=pc.public_key)["grant"]
    conv = account["conversation_id"]
    cid = new_command_id()
    block = security(plain, grant, view_of(svc, plain, conv), account["network_id"], cid, TEXT, False)
    answer = submit(svc, plain, conv, cid, block=block)
    assert answer.status == 403 and answer.json()["detail"] == "grant: the calling device has no bound key"
    assert svc.jobs() == []


@pytest.mark.parametrize("block, detail", [
    (None, "security: not a text"),
    ({"payload": "", "request": {}}, "security: not a text"),
    ('{"payload":"","request":{}}', "security: request must be exactly"),
    ('{"payload":"","request":{"grant":{"body":"","signature":""},"command":{"body":"","signature":""}},"x":1}',
     "security: must be exactly {payload, request}"),
    ('{"payload":1,"request":{"grant":{"body":"","signature":""},"command":{"body":"","signature":""}}}',
     "security: payload must be a text"),
    ('{"payload":"","request":{"grant":{"body":1,"signature":""},"command":{"body":"","signature":""}}}',
     "security: request bodies and signatures must be texts"),
    ('{"payload":"a","request":{"grant":{"body":"","signature":""},"command":{"body":"","signature":""}}}',
     "security: payload is not canonical standard base64"),
    ('{"payload":"","request":{"grant":{"body":"","signature":""},"command":{"body":"","signature":""}}}',
     "grant: signature is not canonical standard base64 of 64 bytes"),
])
def test_a_malformed_block_is_refused_before_any_signature(svc, account, pc, block, detail):
    answer = call(svc.port, "POST", f"api/conversations/{account['conversation_id']}/commands", token=pc.token,
                  body={"command_id": new_command_id(), "text": TEXT, "full_access": False, "security": block})
    assert 400 <= answer.status < 500 and answer.json()["detail"].startswith(detail), answer.body
    assert svc.jobs() == []


# ----- the body, the missing block and a repeated command id


@pytest.mark.parametrize("body, detail", [
    ({"text": TEXT, "full_access": False}, "body is"),
    ({"command_id": "CID", "text": TEXT, "full_access": False, "extra": 1}, "body is"),
    ({"command_id": "win7-" + "a" * 47, "text": TEXT, "full_access": False}, "command_id must be"),
    ({"command_id": "cmd-" + "a" * 48, "text": TEXT, "full_access": False}, "command_id must be"),
    ({"command_id": "CID", "text": " \n\t", "full_access": False}, "text must be"),
    ({"command_id": "CID", "text": "ж" * 10001, "full_access": False}, "text is longer than 10000"),
    ({"command_id": "CID", "text": TEXT, "full_access": 0}, "full_access must be"),
    ({"command_id": "CID", "text": TEXT, "full_access": None}, "full_access must be"),
])
def test_a_bad_body_is_refused_and_recorded(svc, account, pc, body, detail):
    body = {k: new_command_id() if v == "CID" else v for k, v in body.items()}
    answer = call(svc.port, "POST", f"api/conversations/{account['conversation_id']}/commands", body=body,
                  token=pc.token)
    assert answer.status == 400 and answer.json()["detail"].startswith(detail), answer.body
    assert svc.jobs() == []
    (task,) = svc.tasks()
    assert (task["status"], task["detail"], task["job"]) == (400, answer.json()["detail"], False)


def test_without_a_block_a_task_is_taken_unless_a_block_is_required(svc, account, pc):
    conv = account["conversation_id"]
    first, second = new_command_id(), new_command_id()
    assert submit(svc, pc, conv, first, "ж" * 10000).status == 200  # the limit counts characters, not bytes
    svc.settings(require_security=True)
    required = submit(svc, pc, conv, second)
    assert required.status == 403 and required.json()["detail"] == "security: a security block is required"
    assert [j["command_id"] for j in svc.jobs()] == [first]
    assert [(t["command_id"], t["verification"], t["status"]) for t in svc.tasks()] == [
        (first, "absent", 200), (second, "absent", 403)]

    again = submit(svc, pc, conv, first, block=security(pc, svc.sign_grant(pc.id)["grant"], view_of(svc, pc, conv),
                                                        account["network_id"], first, TEXT, False))
    assert again.status == 409 and len(svc.jobs()) == 1  # a command id makes one job, once


def test_submission_needs_a_trusted_device_of_the_account(svc, account, pc):
    bob = svc.create_account("bob", "password456")
    untrusted = signed_in(svc, trusted=False)
    for who, conv, status in [(untrusted, account["conversation_id"], 403), (pc, bob["conversation_id"], 404)]:
        assert submit(svc, who, conv, new_command_id()).status == status
    assert call(svc.port, "POST", f"api/conversations/{account['conversation_id']}/commands",
                body={}, token="nonsense").status == 401
    assert svc.jobs() == [] and svc.tasks() == []  # refused before the conversation was reached


# ----- the job list and job states


def test_job_list_is_a_bare_list_of_the_accounts_jobs_and_follows_set_states(svc, account, pc):
    conv = account["conversation_id"]
    ids = [new_command_id(), new_command_id()]
    for cid in ids:
        assert submit(svc, pc, conv, cid).status == 200
    svc.create_account("bob", "password456")
    bob_dev = Device(svc.port)
    _, session = bob_dev.sign_in("login", {"username": "bob", "password": "password456"})
    svc.approve(session["device"]["id"])
    bob_jobs = call(svc.port, "GET", "api/jobs", token=session["token"])
    assert bob_jobs.status == 200 and bob_jobs.json() == []

    listed = call(svc.port, "GET", "api/jobs", token=pc.token)
    assert listed.headers["content-type"].startswith("application/json") and listed.body.startswith(b"[")
    assert [(j["command_id"], j["state"]) for j in listed.json()] == [(ids[0], "queued"), (ids[1], "queued")]

    for state in ("running", "unknown", "failed", "cancelled"):
        assert svc.set_job_state(ids[1], state)["state"] == state
        assert [j.get("state") for j in api_jobs(svc, pc)] == ["queued", state]
    svc.set_job_state(ids[0], None)
    assert "state" not in api_jobs(svc, pc)[0]

    with pytest.raises(ControlError) as missing:
        svc.set_job_state("win7-" + "0" * 48, "running")
    assert missing.value.status == 404
    with pytest.raises(ControlError) as bad:
        svc.call("POST", "jobs/state", {"command_id": ids[0], "state": 3})
    assert bad.value.status == 400

    untrusted = signed_in(svc, trusted=False)
    assert call(svc.port, "GET", "api/jobs", token=untrusted.token).status == 403
    assert call(svc.port, "GET", "api/jobs").status == 401
    assert call(svc.port, "POST", "api/jobs", body={}, token=pc.token).status == 405


# ----- faults after the task is recorded


def dropped(svc, pc, conv, cid):
    try:
        answer = submit(svc, pc, conv, cid)
    except (http.client.HTTPException, ConnectionError):
        return None
    return answer


@pytest.mark.parametrize("fault, status, check", [
    ("server_error", 503, lambda a, cid: a.status == 503 and "recorded" in a.json()["detail"]),
    ("drop", 502, lambda a, cid: a is None),
    ("other_id", 503, lambda a, cid: a.status == 200 and a.json()["command_id"] != cid
     and a.json()["command_id"].startswith("win7-") and len(a.json()["command_id"]) == 53),
])
def test_each_fault_strikes_after_the_job_exists_for_as_many_times_as_asked(svc, account, pc, fault, status,
                                                                             check):
    conv = account["conversation_id"]
    assert svc.command_fault(fault, times=2, status=status) == {"fault": fault, "times": 2, "status": status}
    refused = submit(svc, pc, conv, "win7-bad")  # a refusal does not use up the fault
    assert refused.status == 400
    ids = [new_command_id() for _ in range(3)]
    answers = [dropped(svc, pc, conv, cid) for cid in ids]
    assert check(answers[0], ids[0]) and check(answers[1], ids[1])
    assert answers[2].status == 200 and answers[2].json() == {"command_id": ids[2]}
    assert [(j["command_id"], j["state"]) for j in api_jobs(svc, pc)] == [(cid, "queued") for cid in ids]
    assert [(t["fault"], t["job"]) for t in svc.tasks()] == [("", False), (fault, True), (fault, True), ("", True)]
    assert svc.call("GET", "commands/fault") == {"fault": "", "times": 0, "status": None}


def test_server_error_status_is_chosen_and_faults_are_checked(svc, account, pc):
    svc.command_fault("server_error", status=500)
    assert submit(svc, pc, account["conversation_id"], new_command_id()).status == 500
    for body in ({"fault": "teapot"}, {"fault": "drop", "times": 0}, {"fault": "server_error", "status": 404}):
        with pytest.raises(ControlError) as refused:
            svc.call("POST", "commands/fault", body)
        assert refused.value.status == 400
    svc.command_fault("drop")
    svc.command_fault("")  # clears it
    assert submit(svc, pc, account["conversation_id"], new_command_id()).status == 200


# ----- the command line


def cli(svc, *args):
    return subprocess.run([sys.executable, "-m", "devservice", *args, "--port", str(svc.port)], cwd=PACKAGE_ROOT,
                          capture_output=True, text=True, timeout=60)


def test_jobs_job_state_tasks_and_fault_from_the_command_line(svc, account, pc):
    conv = account["conversation_id"]
    fault = cli(svc, "command-fault", "other_id")
    assert fault.returncode == 0 and json.loads(fault.stdout)["fault"] == "other_id"
    cid = new_command_id()
    assert submit(svc, pc, conv, cid).json()["command_id"] != cid

    jobs = cli(svc, "jobs")
    assert jobs.returncode == 0, jobs.stderr
    assert [(j["command_id"], j["state"]) for j in json.loads(jobs.stdout)] == [(cid, "queued")]
    moved = cli(svc, "job-state", cid, "completed")
    assert moved.returncode == 0 and json.loads(moved.stdout)["state"] == "completed"
    assert api_jobs(svc, pc)[0]["state"] == "completed"
    assert cli(svc, "job-state", cid, "").returncode == 0 and "state" not in api_jobs(svc, pc)[0]
    missing = cli(svc, "job-state", "win7-" + "0" * 48, "running")
    assert missing.returncode == 2 and "no job" in missing.stderr

    tasks = json.loads(cli(svc, "tasks").stdout)
    assert [(t["command_id"], t["verification"], t["fault"]) for t in tasks] == [(cid, "absent", "other_id")]
    listed = json.loads(cli(svc, "conversations").stdout)
    assert [(c["conversation_id"], c["selected"]) for c in listed] == [(conv, True)]
    assert json.loads(cli(svc, "command-fault", "none").stdout)["fault"] == ""
