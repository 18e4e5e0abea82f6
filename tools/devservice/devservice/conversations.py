"""Conversations and tasks: one conversation's view, choosing the account's coordinating
conversation, task submission with its security block checked link by link (owner root key,
grant, device key, command, payload), and the job list a client checks an unconfirmed
submission against. Every submission that reaches a conversation is recorded as a task, with
what its check found, so that a test can see what the client sent and why it was refused.
With agent_reply_seconds above 0 the shared agent takes up every recorded job and answers it in
the conversation after that many seconds."""

from __future__ import annotations

import asyncio
import copy
import hashlib
import re
import secrets
import time

from . import canonical
from .canonical import SchemaError
from .encoding import std_b64
from .errors import ApiError, Dropped
from .records import COMMAND, GRANT, REQUEST, Refused, open_signed
from .state import DEFAULT_TITLE, State, new_id

ACTION = "agent.turn.start"
RESOURCE = "ai-workspace"
COMMAND_TTL = 45
TEXT_LIMIT = 10_000
COMMAND_ID = re.compile(r"win7-[0-9a-f]{48}")
SELECT_REQUEST_ID = re.compile(r"win7-select-[0-9a-f]{48}")
SUBMIT_KEYS = {"command_id", "text", "full_access", "security"}
SELECT_KEYS = {"expected_revision", "request_id"}
REPLY_PREFIX = "Готово: "
REPLY_LINE_LIMIT = 200
LINE_BREAK = re.compile(r"\r\n|\r|\n")
# Stored conversation fields a control call may set; the rest identify the record.
CONVERSATION_FIELDS = {"title", "selected_id", "thread_id", "host_id", "messages"}
OPTIONAL_VIEW_KEYS = ("selected_id", "thread_id")
INTENT_KEYS = ("type", "id", "network", "sender", "target", "project_id", "text", "action", "full_access",
               "attachments", "model", "effort", "account_identity", "conversation_id", "native_thread_id",
               "job_id", "request_id", "decision")
# What a test can make the service do to a submission it has accepted and recorded as a job.
FAULTS = {
    "server_error": "answer a server error (status, default 503) although the job exists",
    "drop": "close the connection without any answer although the job exists",
    "other_id": "answer 200 naming another command id",
}


def agent_reply(text: str) -> str:
    """The agent's answer to a task: its first line, at most REPLY_LINE_LIMIT characters of it."""
    return REPLY_PREFIX + LINE_BREAK.split(text, 1)[0][:REPLY_LINE_LIMIT]


def is_int(v) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def shown(v) -> str:
    text = canonical.dumps(v)
    return text if len(text) <= 80 else text[:77] + "..."


def intent(command_id: str, network: str, sender: str, conv: dict, text: str, full_access: bool) -> list:
    """The task as (key, value) pairs in the fixed order of the payload; an absent or null
    optional value of the conversation becomes ""."""
    def optional(key):
        v = conv.get(key)
        return "" if v is None else v
    values = {"type": "command", "id": command_id, "network": network, "sender": sender,
              "target": conv["host_id"], "project_id": optional("selected_id"), "text": text, "action": "run",
              "full_access": full_access, "attachments": [], "model": "", "effort": "", "account_identity": "",
              "conversation_id": conv["id"], "native_thread_id": optional("thread_id"), "job_id": "",
              "request_id": "", "decision": ""}
    return [(k, values[k]) for k in INTENT_KEYS]


def ordered_text(pairs: list) -> str:
    return "{" + ",".join(canonical.write_string(k) + ":" + canonical.dumps(v) for k, v in pairs) + "}"


def block_text(payload: str, request) -> str:
    """The one canonical spelling: the outer table's keys sorted, the request in its record order."""
    return '{"payload":' + canonical.write_string(payload) + ',"request":' + REQUEST.write(request.fields) + "}"


def payload_difference(payload: bytes, expected: list) -> str:
    """What differs between the payload sent and the task as submitted ("" when nothing does)."""
    want = ordered_text(expected).encode()
    if payload == want:
        return ""
    try:
        got = canonical.loads_exact(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return "payload: not a JSON text"
    if not isinstance(got, dict):
        return "payload: not a JSON object"
    keys, order = list(got), [k for k, _ in expected]
    if set(keys) != set(order):
        return (f"payload: keys missing {sorted(set(order) - set(keys))}, "
                f"unexpected {sorted(set(keys) - set(order))}")
    if keys != order:
        return "payload: keys are not in the fixed order (type, id, ... decision)"
    for key, value in expected:
        # Compared as canonical texts, so that true and 1, or "" and null, stay different.
        if canonical.dumps(canonical.to_generic(got[key])) != canonical.dumps(value):
            return f"payload: {key} is {shown(canonical.to_generic(got[key]))}, not {shown(value)}"
    return "payload: not the canonical text of the task (white space or escapes)"


def verify_block(block, *, command_id: str, text: str, full_access: bool, conv: dict, device: dict,
                 network: str, owner_key: str, now: int) -> None:
    """Checks the security block of a submission; raises ApiError naming the first failing link."""
    def refuse(detail: str, status: int = 403):
        raise ApiError(status, detail)

    if not isinstance(block, str):
        refuse("security: not a text", 400)
    try:
        outer = canonical.loads_exact(block)
    except ValueError:
        refuse("security: not a JSON text", 400)
    if not isinstance(outer, dict) or set(outer) != {"payload", "request"}:
        refuse("security: must be exactly {payload, request}", 400)
    request = outer["request"]
    if not (isinstance(request, dict) and set(request) == {"grant", "command"}
            and all(isinstance(s, dict) and set(s) == {"body", "signature"} for s in request.values())):
        refuse("security: request must be exactly {grant: {body, signature}, command: {body, signature}}", 400)
    try:
        request = REQUEST.decode(request)
    except SchemaError:
        refuse("security: request bodies and signatures must be texts", 400)
    if not isinstance(outer["payload"], str) or isinstance(outer["payload"], canonical.Number):
        refuse("security: payload must be a text", 400)
    if block != block_text(outer["payload"], request):
        refuse("security: not its canonical JSON text (payload, then request with grant before command)", 400)
    payload = std_b64(outer["payload"], None)
    if payload is None:
        refuse("security: payload is not canonical standard base64", 400)

    try:
        grant = open_signed(request.fields["grant"], owner_key, GRANT, "the network owner's root key")
    except Refused as e:
        refuse(f"grant: {e}")
    if (grant.get("version"), grant.get("kind")) != (1, "grant"):
        refuse(f"grant: version {grant.get('version')} and kind {shown(grant.get('kind'))}, not 1 and \"grant\"")
    if grant.get("network") != network:
        refuse(f"grant: network {shown(grant.get('network'))} is not the caller's network {shown(network)}")
    if grant.get("subject") != device["id"]:
        refuse(f"grant: subject {shown(grant.get('subject'))} is not the calling device {shown(device['id'])}")
    if not device.get("public_key"):
        refuse("grant: the calling device has no bound key")
    if grant.get("subject_key") != device["public_key"]:
        refuse("grant: subject_key is not the calling device's public key")
    if grant.get("target") != conv["host_id"]:
        refuse(f"grant: target {shown(grant.get('target'))} is not the conversation's host "
               f"{shown(conv['host_id'])}")
    if grant.get("not_before", 0) > now:
        refuse(f"grant: not valid before {grant.get('not_before')} (now {now})")
    if grant.get("expires", 0) <= now:
        refuse(f"grant: expired at {grant.get('expires')} (now {now})")
    if ACTION not in (grant.get("actions") or []):
        refuse(f"grant: actions lack {ACTION}")
    if RESOURCE not in (grant.get("resources") or []):
        refuse(f"grant: resources lack {RESOURCE}")

    try:
        command = open_signed(request.fields["command"], device["public_key"], COMMAND, "the device's key")
    except Refused as e:
        refuse(f"command: {e}")
    expect = {"version": 1, "kind": "command", "network": network, "id": command_id, "subject": device["id"],
              "target": conv["host_id"], "grant_id": grant.get("id"), "grant_revision": grant.get("revision"),
              "action": ACTION, "resource": RESOURCE, "epoch": 0}
    for key, want in expect.items():
        if command.get(key) != want:
            refuse(f"command: {key} is {shown(command.get(key))}, not {shown(want)}")
    issued, expires = command.get("issued", 0), command.get("expires", 0)
    if expires - issued != COMMAND_TTL:
        refuse(f"command: lives {expires - issued} s (issued {issued}, expires {expires}), not {COMMAND_TTL}")
    if expires <= now:
        refuse(f"command: expired at {expires} (now {now})")
    if grant.get("expires", 0) < expires:
        refuse(f"grant: ends at {grant.get('expires')}, before the command expires at {expires}")

    digest = hashlib.sha256(payload).hexdigest()
    if command.get("payload_hash") != digest:
        refuse(f"payload: SHA-256 is {digest}, the command names {shown(command.get('payload_hash'))}")
    difference = payload_difference(payload, intent(command_id, network, device["id"], conv, text, full_access))
    if difference:
        refuse(difference)


class Conversations:
    # owner_key(network id) gives the owner root public key (standard base64); it comes in from
    # the server so that this module does not reach into the owner's keys itself.
    def __init__(self, state: State, *, owner_key):
        self.state = state
        self.owner_key = owner_key
        self.tasks: list[dict] = []
        self.fault: dict | None = None
        # Jobs the agent has taken up and not answered yet (the job records themselves).
        self.working: list[dict] = []

    def reset(self) -> None:
        self.tasks.clear()
        self.fault = None

    # ----- lookups

    def _trusted(self, token: str) -> dict:
        dev = self.state.token_device(token)
        if dev is None:
            raise ApiError(401, "invalid or expired token")
        if not dev["trusted"]:
            raise ApiError(403, "device is not approved by the network owner")
        return dev

    def _own(self, conv_id: str, dev: dict) -> dict:
        conv = self.state.data["conversations"].get(conv_id)
        if conv is None or conv["account"] != dev["account"]:
            raise ApiError(404, "no such conversation in this account")
        return conv

    def view(self, conv: dict) -> dict:
        account = self.state.account_of(conv["account"])
        out = {"conversation_id": conv["id"], "host_id": conv["host_id"]}
        for key in OPTIONAL_VIEW_KEYS:
            if key in conv:
                out[key] = conv[key]
        out.update(title=conv.get("title", DEFAULT_TITLE), messages=conv["messages"],
                   selection_revision=account.get("selection_revision", 1))
        return out

    # ----- the API

    def get(self, conv_id: str, body: dict, token: str) -> dict:
        dev = self._trusted(token)
        return self.view(self._own(conv_id, dev))

    def select(self, conv_id: str, body: dict, token: str) -> dict:
        dev = self._trusted(token)
        conv = self._own(conv_id, dev)
        if set(body) != SELECT_KEYS:
            raise ApiError(400, "body must be {expected_revision, request_id}")
        expected, request_id = body["expected_revision"], body["request_id"]
        if not is_int(expected):
            raise ApiError(400, "expected_revision must be an integer")
        if not isinstance(request_id, str) or not SELECT_REQUEST_ID.fullmatch(request_id):
            raise ApiError(400, "request_id must be win7-select- and 48 lowercase hex digits")
        account = self.state.account_of(dev["account"])
        current = account.get("selection_revision", 1)
        if expected != current:
            raise ApiError(409, f"selection changed meanwhile: revision is {current}, not {expected}")
        account["conversation_id"] = conv["id"]
        account["selection_revision"] = current + 1
        self.state.save()
        return {"conversation_id": conv["id"], "selection_revision": current + 1}

    def jobs(self, body: dict, token: str, audience: str) -> list:
        dev = self._trusted(token)
        return [self.job_view(j) for j in self.state.data["jobs"].values() if j["account"] == dev["account"]]

    @staticmethod
    def job_view(job: dict) -> dict:
        out = {"command_id": job["command_id"]}
        if job["state"] is not None:
            out["state"] = job["state"]
        out.update(conversation_id=job["conversation_id"], created=job["created"])
        return out

    def submit(self, conv_id: str, body: dict, token: str) -> dict:
        dev = self._trusted(token)
        conv = self._own(conv_id, dev)
        task = {"id": len(self.tasks) + 1, "time": time.time(), "device_id": dev["id"], "conversation_id": conv["id"],
                "command_id": body.get("command_id"), "text": body.get("text"),
                "full_access": body.get("full_access"), "security": body.get("security"),
                "verification": "", "status": None, "detail": "", "job": False, "fault": ""}
        self.tasks.append(task)
        try:
            answer = self._submit(conv, dev, body, task)
        except ApiError as e:
            task.update(status=e.status, detail=e.detail)
            raise
        task["status"] = 200
        return answer

    def _submit(self, conv: dict, dev: dict, body: dict, task: dict) -> dict:
        unknown, missing = set(body) - SUBMIT_KEYS, SUBMIT_KEYS - {"security"} - set(body)
        if unknown or missing:
            raise ApiError(400, f"body is {{command_id, text, full_access}} and security: unknown "
                                f"{sorted(unknown)}, missing {sorted(missing)}")
        command_id, text, full_access = body["command_id"], body["text"], body["full_access"]
        if not isinstance(command_id, str) or not COMMAND_ID.fullmatch(command_id):
            raise ApiError(400, "command_id must be win7- and 48 lowercase hex digits")
        if not isinstance(text, str) or not text.strip():
            raise ApiError(400, "text must be a non-empty text")
        if len(text) > TEXT_LIMIT:
            raise ApiError(400, f"text is longer than {TEXT_LIMIT} characters")
        if not isinstance(full_access, bool):
            raise ApiError(400, "full_access must be true or false")
        if command_id in self.state.data["jobs"]:
            raise ApiError(409, "command_id was already submitted")
        network = self.state.account_of(dev["account"])["network_id"]
        if "security" in body:
            try:
                verify_block(body["security"], command_id=command_id, text=text, full_access=full_access,
                             conv=conv, device=dev, network=network, owner_key=self.owner_key(network),
                             now=self.state.now())
            except ApiError as e:
                task["verification"] = e.detail
                raise
            task["verification"] = "ok"
        elif self.state.settings["require_security"]:
            task["verification"] = "absent"
            raise ApiError(403, "security: a security block is required")
        else:
            task["verification"] = "absent"
        now = self.state.now()
        self.state.data["jobs"][command_id] = {"command_id": command_id, "state": "queued", "account": dev["account"],
                                               "device_id": dev["id"], "conversation_id": conv["id"],
                                               "full_access": full_access, "created": now, "updated": now}
        task["job"] = True
        self._take_up(conv, self.state.data["jobs"][command_id], text)
        self.state.save()
        return self._answer(command_id, task)

    # ----- the shared agent

    def _take_up(self, conv: dict, job: dict, text: str) -> None:
        """The agent starts on a recorded job at once and answers it later, on the running loop."""
        delay = self.state.settings["agent_reply_seconds"]
        if not delay > 0:
            return
        conv["messages"].append({"role": "user", "text": text})
        conv["busy"] = True
        self._move(job, "running")
        # Kept in the state, so that a stand-in restarted on it still answers (see `resume`).
        self.state.data["agent_replies"].append({"command_id": job["command_id"], "conversation_id": conv["id"],
                                                 "text": text, "due": time.time() + delay})
        self._expect(conv, job, text, delay)

    def _expect(self, conv: dict, job: dict, text: str, delay: float) -> None:
        self.working.append(job)
        asyncio.get_running_loop().call_later(delay, self._reply, conv, job, text)

    def resume(self) -> None:
        """Takes up again the answers a stopped stand-in owed: each at its time, or at once when that
        has passed. Runs on the loop that serves."""
        data = self.state.data
        data["agent_replies"] = [r for r in data["agent_replies"]
                                 if r["conversation_id"] in data["conversations"] and r["command_id"] in data["jobs"]]
        for owed in data["agent_replies"]:
            self._expect(data["conversations"][owed["conversation_id"]], data["jobs"][owed["command_id"]],
                         owed["text"], max(0.0, owed["due"] - time.time()))

    def _reply(self, conv: dict, job: dict, text: str) -> None:
        self.working = [j for j in self.working if j is not job]
        data = self.state.data
        data["agent_replies"] = [r for r in data["agent_replies"] if r["command_id"] != job["command_id"]]
        # After a reset (or a stand-in on a new state) the records are other objects: nothing to answer.
        if data["conversations"].get(conv["id"]) is not conv or data["jobs"].get(job["command_id"]) is not job:
            return
        conv["messages"].append({"role": "assistant", "text": agent_reply(text)})
        conv["busy"] = any(j["conversation_id"] == conv["id"] and data["jobs"].get(j["command_id"]) is j
                           for j in self.working)
        if job["state"] == "running":  # a state a test set meanwhile is kept
            self._move(job, "completed")
        self.state.save()

    def _move(self, job: dict, state: str | None) -> None:
        job.update(state=state, updated=self.state.now())

    def _answer(self, command_id: str, task: dict) -> dict:
        fault = self.fault
        if fault is None:
            return {"command_id": command_id}
        fault["times"] -= 1
        if fault["times"] <= 0:
            self.fault = None
        task["fault"] = fault["fault"]
        if fault["fault"] == "server_error":
            raise ApiError(fault["status"], "injected server error: the task was recorded")
        if fault["fault"] == "drop":
            raise Dropped()
        return {"command_id": "win7-" + secrets.token_hex(24)}

    # ----- control calls

    def _account(self, data: dict) -> str:
        accounts = self.state.data["accounts"]
        if isinstance(data.get("username"), str):
            if data["username"] not in accounts:
                raise KeyError(f"no account {data['username']!r}")
            return data["username"]
        if len(accounts) != 1:
            raise ValueError("name the account: username")
        return next(iter(accounts))

    def control_view(self, conv: dict) -> dict:
        account = self.state.account_of(conv["account"])
        return {**self.view(conv), "account": conv["account"], "selected": account["conversation_id"] == conv["id"]}

    def list_conversations(self, query) -> list[dict]:
        return [self.control_view(c) for c in self.state.data["conversations"].values()
                if query.get("username") in (None, c["account"])]

    @staticmethod
    def _changes(data: dict) -> tuple[dict, list]:
        changes, omit = data.get("set") or {}, data.get("omit") or []
        if not isinstance(changes, dict) or not (isinstance(omit, list) and all(isinstance(k, str) for k in omit)):
            raise ValueError("set is a JSON object, omit a list of keys")
        bad = (set(changes) | set(omit)) - CONVERSATION_FIELDS
        if bad:
            raise ValueError(f"only {sorted(CONVERSATION_FIELDS)} can be set or omitted, not {sorted(bad)}")
        if "host_id" in omit or "messages" in omit:
            raise ValueError("host_id and messages are always there")
        if "host_id" in changes and not isinstance(changes["host_id"], str):
            raise ValueError("host_id is a text")
        if "messages" in changes and not isinstance(changes["messages"], list):
            raise ValueError("messages is a list")
        return changes, omit

    def add_conversation(self, data: dict) -> dict:
        username = self._account(data)
        changes, omit = self._changes(data)
        conv_id = secrets.token_hex(16)
        conv = {"id": conv_id, "account": username, "host_id": self.state.account_of(username)["main_device"],
                "messages": [], "title": DEFAULT_TITLE, "selected_id": new_id("project"),
                "thread_id": new_id("thread"), **copy.deepcopy(changes)}
        for key in omit:
            conv.pop(key, None)
        self.state.data["conversations"][conv_id] = conv
        self.state.save()
        return self.control_view(conv)

    def update_conversation(self, data: dict) -> dict:
        conv = self.state.data["conversations"].get(data.get("conversation_id"))
        if conv is None:
            raise KeyError(f"no conversation {data.get('conversation_id')!r}")
        changes, omit = self._changes(data)
        conv.update(copy.deepcopy(changes))
        for key in omit:
            conv.pop(key, None)
        self.state.save()
        return self.control_view(conv)

    def list_jobs(self, query) -> list[dict]:
        return [copy.deepcopy(j) for j in self.state.data["jobs"].values()
                if query.get("command_id") in (None, j["command_id"])]

    def set_job_state(self, data: dict) -> dict:
        job = self.state.data["jobs"].get(data.get("command_id"))
        if job is None:
            raise KeyError(f"no job {data.get('command_id')!r}")
        if "state" not in data or not (data["state"] is None or isinstance(data["state"], str)):
            raise ValueError("state is a text, or null for a job listed without one")
        self._move(job, data["state"])
        self.state.save()
        return copy.deepcopy(job)

    def list_tasks(self, query) -> list[dict]:
        return [dict(t) for t in self.tasks if query.get("command_id") in (None, t["command_id"])]

    def set_fault(self, data: dict) -> dict:
        fault = data.get("fault") or ""
        if fault and fault not in FAULTS:
            raise ValueError(f"fault is one of {sorted(FAULTS)}, or \"\" for none")
        times, status = data.get("times", 1), data.get("status", 503)
        if not is_int(times) or times < 1:
            raise ValueError("times is an integer of at least 1")
        if not is_int(status) or not 500 <= status <= 599:
            raise ValueError("status is a server error status (500 to 599)")
        self.fault = {"fault": fault, "times": times, "status": status} if fault else None
        return self.describe_fault()

    def describe_fault(self) -> dict:
        return dict(self.fault) if self.fault else {"fault": "", "times": 0, "status": None}
