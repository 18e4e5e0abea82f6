"""File commands from the owner's main device and the PC's signed receipts: the argument text the
intent carries, which receipts are trusted, paging a folder and reading a file in chunks, and the
`files` command line. The PC's side is played here from the protocol: it answers each command
frame with the record it would keep, signed with its device key and reduced to the receipt."""

import asyncio
import base64
import hashlib
import json
import os
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from devservice import FileCommandError, FileResultError, ReceiptRejected, folder_tree_digest, scan_tree, tree_digest
from relay_helpers import Dev, handshake, job_state, receive, run, send
from svc_helpers import cli

APP_VERSION = "win7-control-0.8.1+11"
RECEIPT_KEYS = ("action_id", "device_id", "app_version", "action", "request_sha256", "state")
ACCEPTED = ("accepted", "Проверка подписанной команды")
KIND = {"response_kind": "win7-file-v1"}


def text_of(value) -> bytes:
    """Canonical text for the values these tests use (no <, >, & or line separators in them)."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


class PC:
    """The paired PC answering file commands: the full action record and its signed receipt."""

    def __init__(self, dev):
        self.dev = dev

    def record(self, frame, result=None, code=""):
        intent = json.loads(frame["text"])
        request = {"intent": intent, "security": frame["security"]}  # the intent in its own member order
        digest = hashlib.sha256(json.dumps(request, separators=(",", ":"), ensure_ascii=False).encode()).hexdigest()
        record = {"network": intent["network"], "sender": intent["sender"], "schema": 1, "action_id": intent["id"],
                  "device_id": self.dev.id, "app_version": APP_VERSION, "action": intent["action"],
                  "value": intent["value"], "request_sha256": digest, "state": "failed" if code else "completed",
                  "effect_requested": not code, "observed_result": False, "issued": int(time.time())}
        record.update({"code": code} if code else {"file_result": result})
        return record

    def receipt(self, record, key=None, body=None):
        body = text_of(record) if body is None else body
        outer = {k: record[k] for k in RECEIPT_KEYS}
        outer["signed_file_result"] = {"body": b64(body), "signature": b64((key or self.dev.device.key).sign(body))}
        return outer

    def answer(self, frame, result=None, code=""):
        """The frames of a run that reached the file engine: completed with a result, or failed."""
        record = self.record(frame, result, code)
        return [ACCEPTED, ("failed" if code else "completed", text_of(self.receipt(record)).decode(), KIND)]


def serve(svc, dev, ask, answer):
    """Runs the client call `ask` while the device answers every command frame it gets with
    answer(frame) -> [(state, detail[, extra keys])]; returns (the command frames, what ask returned
    or raised)."""
    async def scenario(ws):
        await handshake(ws, dev)
        asked = asyncio.ensure_future(asyncio.to_thread(ask))
        frames = []
        incoming = asyncio.ensure_future(receive(ws, timeout=30))
        while True:
            await asyncio.wait({asked, incoming}, return_when=asyncio.FIRST_COMPLETED)
            if asked.done():
                incoming.cancel()
                break
            frame = incoming.result()
            incoming = asyncio.ensure_future(receive(ws, timeout=30))
            if frame.get("type") != "command":
                continue
            frames.append(frame)
            for state, detail, *extra in answer(frame):
                await send(ws, job_state(frame["job_id"], state, detail, **(extra[0] if extra else {})))
        try:
            return frames, asked.result()
        except Exception as e:  # noqa: BLE001 - handed to the test to judge
            return frames, e

    return run(scenario, svc.base)


def intent_of(frame):
    return json.loads(frame["text"])


# ----- one command, its argument text and its receipt


STAT = {"directory": False, "size": 12, "version": "v-1a2b"}


@pytest.mark.parametrize("args, text", [
    pytest.param({}, "{}", id="empty"),
    # Declared order whatever order the caller used; empty, zero and false members left out.
    pytest.param({"limit": 2, "after": 'x"y', "path": "Docs/a b", "resource": "r-1", "query": "",
                  "offset": 0, "recursive": False},
                 '{"resource":"r-1","path":"Docs/a b","limit":2,"after":"x\\"y"}', id="declared-order"),
    pytest.param({"recursive": True, "offset": 4096, "expected_version": "v-1", "resource": "r",
                  "destination_resource": "r2", "destination": "b", "trash_id": "t", "sha256": "00", "data": "AA=="},
                 '{"resource":"r","destination_resource":"r2","destination":"b","expected_version":"v-1",'
                 '"offset":4096,"data":"AA==","sha256":"00","trash_id":"t","recursive":true}', id="every-kind"),
    pytest.param('{"Resource":"r-1"}', '{"Resource":"r-1"}', id="text-as-is"),
])
def test_the_intent_carries_the_action_and_the_exact_argument_text(svc, dev, args, text):
    pc = PC(dev)
    frames, result = serve(svc, dev, lambda: svc.relay_file(dev.id, "file.stat", args),
                           lambda frame: pc.answer(frame, STAT))
    assert [(intent_of(f)["action"], intent_of(f)["value"]) for f in frames] == [("file.stat", text)]
    assert result == STAT and type(result["size"]) is int


@pytest.mark.parametrize("args", [{"Resource": "r"}, {"limit": "2"}, {"recursive": 1}, {"path": None}])
def test_arguments_that_are_not_file_arguments_send_nothing(svc, dev, args):
    with pytest.raises(ValueError):
        svc.relay_file(dev.id, "file.list", args)
    assert svc.relay_jobs() == []


def _resign(pc, record, **changes):
    return pc.receipt({**record, **changes})


def _tampered(pc, r):
    """The signature over the record, carried with a body whose file result was changed."""
    signed = pc.receipt(r)
    signed["signed_file_result"]["body"] = b64(text_of({**r, "file_result": {**STAT, "size": 13}}))
    return signed


def _failed(r):
    return {**r, "state": "failed", "code": "native_action_failed"}


OTHER_KEY = Ed25519PrivateKey.generate()
M = "receipt_mismatch"

# What the PC gets wrong: (job state, the detail object built from its full record, frame extras, code).
FORGED = {
    "other-key": ("completed", lambda pc, r: pc.receipt(r, key=OTHER_KEY), KIND, "bad_signature"),
    "tampered-body": ("completed", _tampered, KIND, "bad_signature"),
    "bad-signature-on-failed": ("failed", lambda pc, r: pc.receipt(_failed(r), key=OTHER_KEY), KIND, "bad_signature"),
    "outer-action-id": ("completed", lambda pc, r: {**pc.receipt(r), "action_id": "cmd-0000000000000000"}, KIND, M),
    "outer-state": ("completed", lambda pc, r: {**pc.receipt(r), "state": "failed"}, KIND, M),
    "outer-digest": ("completed", lambda pc, r: {**pc.receipt(r), "request_sha256": "0" * 64}, KIND, M),
    # Signed correctly, but not about this command.
    "signed-other-device": ("completed", lambda pc, r: _resign(pc, r, device_id="dev-other"), KIND, M),
    "signed-other-action": ("completed", lambda pc, r: _resign(pc, r, action="file.hash"), KIND, M),
    "signed-other-id": ("completed", lambda pc, r: _resign(pc, r, action_id="cmd-0000000000000000"), KIND, M),
    "signed-digest-of-text-only": ("completed", lambda pc, r: _resign(
        pc, r, request_sha256=hashlib.sha256(r["value"].encode()).hexdigest()), KIND, M),
    "failed-record-on-completed-job": ("completed", lambda pc, r: pc.receipt(_failed(r)), KIND, M),
    "no-response-kind": ("completed", lambda pc, r: pc.receipt(r), {}, M),
    "body-not-canonical": ("completed", lambda pc, r: pc.receipt(r, body=json.dumps(r).encode()), KIND,
                           "receipt_not_canonical"),
    "unsigned-record": ("completed", lambda pc, r: r, KIND, "invalid_schema"),
}


@pytest.mark.parametrize("fault", list(FORGED))
def test_a_receipt_that_is_not_the_pcs_signed_answer_is_rejected(svc, dev, fault):
    pc = PC(dev)
    state, forge, extra, code = FORGED[fault]

    def answer(frame):
        return [ACCEPTED, (state, text_of(forge(pc, pc.record(frame, STAT))).decode(), extra)]

    _, raised = serve(svc, dev, lambda: svc.relay_file(dev.id, "file.stat", {"resource": "r-1"}), answer)
    assert isinstance(raised, ReceiptRejected), raised
    assert (raised.code, raised.state) == (code, state)


@pytest.mark.parametrize("answer, code, state, record_state", [
    # Refused before anything ran: the code is the whole detail.
    pytest.param(lambda pc, f: [ACCEPTED, ("failed", "desktop_local_permission_denied")],
                 "desktop_local_permission_denied", "failed", "", id="refused"),
    pytest.param(lambda pc, f: [("failed", "invalid_file_arguments")], "invalid_file_arguments", "failed", "",
                 id="refused-without-accepted"),
    # Ran and failed: the code is inside the signed record.
    pytest.param(lambda pc, f: pc.answer(f, code="native_action_failed"), "native_action_failed", "failed",
                 "failed", id="signed-failure"),
    pytest.param(lambda pc, f: [("unknown", text_of({**pc.record(f, STAT), "state": "attempted"}).decode())],
                 "", "unknown", "attempted", id="attempted"),
    pytest.param(lambda pc, f: [("unknown", "связь потеряна")], "связь потеряна", "unknown", "", id="unknown-text"),
])
def test_a_failed_or_unknown_job_raises_with_its_code(svc, dev, answer, code, state, record_state):
    pc = PC(dev)
    _, raised = serve(svc, dev, lambda: svc.relay_file(dev.id, "file.read", '{"Resource":"r"}'),
                      lambda frame: answer(pc, frame))
    assert type(raised) is FileCommandError, raised
    assert (raised.code, raised.state, raised.record_state) == (code, state, record_state)
    assert ("left attempted" in str(raised)) == (record_state == "attempted")


def test_the_raw_job_is_handed_over_unjudged(svc, dev):
    frames, (sent, job) = serve(svc, dev, lambda: svc.relay_file_job(dev.id, "file.list", {"limit": 201}),
                                lambda frame: [("failed", "invalid_file_limit")])
    assert sent["frame"] == frames[0] and sent["intent"]["value"] == '{"limit":201}'
    assert (job["state"], job["states"][-1]["detail"]) == ("failed", "invalid_file_limit")


def test_a_device_without_a_bound_key_gets_no_file_command(svc, account):
    plain = Dev(svc, account, keyed=False)

    async def scenario(ws):
        await handshake(ws, plain)
        with pytest.raises(LookupError, match="without a key"):
            await asyncio.to_thread(svc.relay_file, plain.id, "file.resources", {})

    run(scenario, svc.base)
    assert svc.relay_jobs() == []


# ----- paging a folder


def listing(names, args, fault=""):
    """One page as the PC builds it: names after the cursor in byte order, up to the limit."""
    after, limit = args.get("after", ""), args.get("limit", 30)
    rest = [n for n in sorted(names, key=str.encode) if n.encode() > after.encode()]
    if fault == "cursor-inclusive" and after:
        rest.insert(0, after)
    if fault == "repeat-in-page":
        rest = rest[:1] + rest
    page = rest[:limit]
    complete = len(page) == len(rest) and fault != "never-complete"
    if fault == "never-complete" and not rest:
        page = []
    if fault == "misordered" and len(page) > 1:
        page[0], page[1] = page[1], page[0]
    items = [{"name": n, "path": f"Docs/{n}", "directory": False, "size": len(n), "version": f"v-{n}"} for n in page]
    last = page[-1] if page else ""
    return {"items": items, "after": page[0] if fault == "after-first" and page else last, "page_complete": complete}


NAMES = ["b.txt", "a.txt", "Zeta", "c", "ё.txt"]


@pytest.mark.parametrize("limit, pages", [(2, 3), (5, 1), (0, 1)])
def test_list_folder_pages_until_complete(svc, dev, limit, pages):
    pc = PC(dev)
    frames, got = serve(svc, dev, lambda: svc.list_folder(dev.id, "r-1", "Docs", limit=limit),
                        lambda frame: pc.answer(frame, listing(NAMES, json.loads(intent_of(frame)["value"]))))
    items, count = got
    assert [i["name"] for i in items] == ["Zeta", "a.txt", "b.txt", "c", "ё.txt"] and count == pages
    sent = [json.loads(intent_of(f)["value"]) for f in frames]
    cursors = [""] + [i["name"] for i in items][limit - 1::limit][:pages - 1] if limit else [""]
    assert sent == [{"resource": "r-1", "path": "Docs", **({"limit": limit} if limit else {}),
                     **({"after": a} if a else {})} for a in cursors]


@pytest.mark.parametrize("fault, message", [
    ("cursor-inclusive", "repeats ['b.txt']"),
    ("repeat-in-page", "repeats ['Zeta']"),
    ("misordered", "page 1 is not in name order after '': ['a.txt', 'Zeta', 'b.txt']"),
    ("after-first", "page 1: after 'Zeta', last name ['b.txt']"),
    ("never-complete", "empty and not complete"),
])
def test_list_folder_refuses_pages_that_do_not_fit_together(svc, dev, fault, message):
    pc = PC(dev)
    _, raised = serve(svc, dev, lambda: svc.list_folder(dev.id, "r-1", "Docs", limit=3),
                      lambda frame: pc.answer(frame, listing(NAMES, json.loads(intent_of(frame)["value"]), fault)))
    assert isinstance(raised, FileResultError) and message in str(raised), raised


# ----- reading a file


def file_answers(content, version="v-7", fault=""):
    """The PC's answers for stat, read and hash of one file, with one thing wrong when asked."""
    def result(args, action):
        if action == "file.stat":
            return {"directory": False, "size": len(content), "version": version}
        assert args["expected_version"] == version
        if action == "file.hash":
            digest = hashlib.sha256(content + (b"!" if fault == "hash-differs" else b"")).hexdigest()
            return {"sha256": digest, "size": len(content), "version": version}
        offset = args.get("offset", 0)
        chunk = content[offset:offset + 4096]
        digest = hashlib.sha256(chunk).hexdigest()
        if fault == "bad-digest" and offset == 4096:
            digest = hashlib.sha256(chunk[:-1]).hexdigest()
        nxt = offset + len(chunk) + (1 if fault == "next-skips" and offset == 0 else 0)
        return {"data": b64(chunk), "chunk_sha256": digest, "offset": offset, "next": nxt,
                "size": len(content), "version": version}
    return result


CONTENT = bytes(range(256)) * 39 + b"tail"  # 9988 bytes: two full chunks and a short one


@pytest.mark.parametrize("content", [b"", CONTENT[:4096], CONTENT], ids=["empty", "one-chunk", "three-chunks"])
def test_read_file_reassembles_the_chunks_of_one_version(svc, dev, content):
    pc, reply = PC(dev), file_answers(content)
    frames, got = serve(svc, dev, lambda: svc.read_file(dev.id, "r-1", "Docs/a.bin"), lambda frame: pc.answer(
        frame, reply(json.loads(intent_of(frame)["value"]), intent_of(frame)["action"])))
    assert got == content
    asked = [(intent_of(f)["action"], json.loads(intent_of(f)["value"])) for f in frames]
    where = {"resource": "r-1", "path": "Docs/a.bin"}
    reads = [("file.read", {**where, "expected_version": "v-7", **({"offset": o} if o else {})})
             for o in range(0, max(len(content), 1), 4096)]
    assert asked == [("file.stat", where), *reads, ("file.hash", {**where, "expected_version": "v-7"})]


@pytest.mark.parametrize("fault, message", [
    ("bad-digest", "chunk at 4096: chunk_sha256"),
    ("next-skips", "chunk at 0:"),
    ("hash-differs", "file.hash"),
])
def test_read_file_refuses_chunks_that_do_not_make_the_file(svc, dev, fault, message):
    pc, reply = PC(dev), file_answers(CONTENT, fault=fault)
    _, raised = serve(svc, dev, lambda: svc.read_file(dev.id, "r-1", "a.bin"), lambda frame: pc.answer(
        frame, reply(json.loads(intent_of(frame)["value"]), intent_of(frame)["action"])))
    assert isinstance(raised, FileResultError) and message in str(raised), raised


# ----- the command line


@pytest.mark.parametrize("answer, code, out", [
    pytest.param(lambda pc, f: pc.answer(f, STAT), 0, STAT, id="completed"),
    pytest.param(lambda pc, f: [("failed", "desktop_local_permission_denied")], 1,
                 "failed: desktop_local_permission_denied\n", id="refused"),
    pytest.param(lambda pc, f: [ACCEPTED, ("completed", text_of(pc.receipt(
        pc.record(f, STAT), key=Ed25519PrivateKey.generate())).decode(), KIND)], 1, "rejected: bad_signature\n",
        id="forged"),
])
def test_files_cli_prints_the_verified_result_or_the_code(svc, dev, answer, code, out):
    pc = PC(dev)
    frames, r = serve(svc, dev, lambda: cli("files", dev.id, "file.stat", '{"path": "a.txt", "resource": "r-1"}',
                                            "--port", str(svc.port)), lambda frame: answer(pc, frame))
    assert r.returncode == code, r.stderr
    assert json.loads(r.stdout) == out if isinstance(out, dict) else r.stdout == out
    assert intent_of(frames[0])["value"] == '{"resource":"r-1","path":"a.txt"}'


def test_files_cli_refuses_arguments_that_are_not_an_object(svc, dev):
    r = cli("files", dev.id, "file.list", "[1]", "--port", str(svc.port))
    assert r.returncode == 2 and "not a JSON object" in r.stderr
    assert svc.relay_jobs() == []


# ----- commands that change files


def _trash_result(intent, path, trash_id=None):
    return {"trashed": True, "trash_id": trash_id or intent["id"], "path": path}


FILE_COPY = {"copied": True, "size": 5, "sha256": hashlib.sha256(b"hello").hexdigest(), "destination": "B/a.txt"}
FOLDER_COPY = {"copied": True, "files": 2, "size": 9, "tree_sha256": "ab" * 32}

# (the call, the action and arguments it must send, the PC's result from the intent, what comes back:
#  the result, or the text of the FileResultError raised)
CHANGES = {
    "mkdir": (lambda s, d: s.make_folder(d, "r-1", "Docs/Новая"),
              ("file.mkdir", {"resource": "r-1", "path": "Docs/Новая"}),
              lambda i: {"created": True, "path": "Docs/Новая"}, None),
    "mkdir-other-path": (lambda s, d: s.make_folder(d, "r-1", "Docs/New"),
                         ("file.mkdir", {"resource": "r-1", "path": "Docs/New"}),
                         lambda i: {"created": True, "path": "Docs/New (2)"}, "file.mkdir: {'path'"),
    "move-same-resource": (lambda s, d: s.move_entry(d, "r-1", "a.txt", "v-1", "B/a.txt"),
                           ("file.move", {"resource": "r-1", "path": "a.txt", "destination_resource": "r-1",
                                          "destination": "B/a.txt", "expected_version": "v-1"}),
                           lambda i: {"moved": True, "destination": "B/a.txt"}, None),
    "move-not-moved": (lambda s, d: s.move_entry(d, "r-1", "a.txt", "v-1", "a.txt", "r-2"),
                       ("file.move", {"resource": "r-1", "path": "a.txt", "destination_resource": "r-2",
                                      "destination": "a.txt", "expected_version": "v-1"}),
                       lambda i: {"moved": 1, "destination": "a.txt"}, "file.move: {'moved': 1}"),
    "copy-file": (lambda s, d: s.copy_entry(d, "r-1", "a.txt", "v-1", "B/a.txt"),
                  ("file.copy", {"resource": "r-1", "path": "a.txt", "destination_resource": "r-1",
                                 "destination": "B/a.txt", "expected_version": "v-1"}),
                  lambda i: FILE_COPY, None),
    "copy-folder": (lambda s, d: s.copy_entry(d, "r-1", "A", "v-2", "C", "r-2"),
                    ("file.copy", {"resource": "r-1", "path": "A", "destination_resource": "r-2", "destination": "C",
                                   "expected_version": "v-2"}),
                    lambda i: FOLDER_COPY, None),
    "copy-elsewhere": (lambda s, d: s.copy_entry(d, "r-1", "a.txt", "v-1", "B/a.txt"),
                       ("file.copy", {"resource": "r-1", "path": "a.txt", "destination_resource": "r-1",
                                      "destination": "B/a.txt", "expected_version": "v-1"}),
                       lambda i: {**FILE_COPY, "destination": "B/b.txt"}, "file.copy: {'destination'"),
    "trash": (lambda s, d: s.trash_entry(d, "r-1", "Docs/a.txt", "v-3"),
              ("file.trash", {"resource": "r-1", "path": "Docs/a.txt", "expected_version": "v-3"}),
              lambda i: _trash_result(i, "Docs/a.txt"), "<command id>"),
    "trash-other-id": (lambda s, d: s.trash_entry(d, "r-1", "Docs/a.txt", "v-3"),
                       ("file.trash", {"resource": "r-1", "path": "Docs/a.txt", "expected_version": "v-3"}),
                       lambda i: _trash_result(i, "Docs/a.txt", "cmd-0000000000000000"), "file.trash: {'trash_id'"),
    "restore": (lambda s, d: s.restore_entry(d, "r-1", "Docs/a.txt", "cmd-1"),
                ("file.restore", {"resource": "r-1", "path": "Docs/a.txt", "trash_id": "cmd-1"}),
                lambda i: {"restored": True, "path": "Docs/a.txt"}, None),
}


@pytest.mark.parametrize("case", list(CHANGES))
def test_commands_that_change_files_send_their_arguments_and_check_the_result(svc, dev, case):
    call, (action, args), result, outcome = CHANGES[case]
    pc = PC(dev)
    frames, got = serve(svc, dev, lambda: call(svc, dev.id), lambda frame: pc.answer(frame, result(intent_of(frame))))
    intent = intent_of(frames[0])
    assert (intent["action"], json.loads(intent["value"])) == (action, args) and len(frames) == 1
    if outcome is None:
        assert got == result(intent)
    elif outcome == "<command id>":
        assert got == intent["id"] == frames[0]["command_id"]
    else:
        assert isinstance(got, FileResultError) and outcome in str(got), got


# ----- uploading a file


class Volume:
    """The PC's files of one resource as "file.stat", "file.hash", "file.read" and "file.write" see
    them: each write a new version; `fault` makes one answer (or the stored bytes) wrong."""

    def __init__(self, files=None, fault=""):
        self.files = dict(files or {})
        self.versions = {path: f"v-{n}" for n, path in enumerate(self.files)}
        self.fault, self.changes = fault, 0

    def run(self, action, args):
        """(file result, failure code) of one command; a write at offset 0 creates the file."""
        path = args["path"]
        if action == "file.write" and not args.get("offset"):
            if path in self.files:
                return None, "file_exists"
            self.files[path] = b""
            return self.write(path, args)
        if path not in self.files:
            return None, "file_not_found"
        content, version = self.files[path], self.versions[path]
        if action == "file.stat":
            return {"directory": False, "size": len(content), "version": version}, ""
        if args.get("expected_version") != version:
            return None, "version_changed"
        if action == "file.hash":
            return {"sha256": hashlib.sha256(content).hexdigest(), "size": len(content), "version": version}, ""
        if action == "file.read":
            return file_answers(content, version)(args, action), ""
        return self.write(path, args)

    def write(self, path, args):
        data = base64.b64decode(args.get("data", ""), validate=True)
        digest = hashlib.sha256(data).hexdigest()
        if args.get("offset", 0) != len(self.files[path]) or args["sha256"] != digest or len(data) > 4096:
            return None, "invalid_write"
        self.changes += 1
        second = self.changes == 2
        self.files[path] += bytes([data[0] ^ 1]) + data[1:] if self.fault == "flips-byte" and second else data
        self.versions[path] = f"v-w{self.changes}"
        result = {"written": len(data), "offset": len(self.files[path]), "version": self.versions[path],
                  "chunk_sha256": digest}
        if second and self.fault == "offset-skips":
            result["offset"] += 1
        if second and self.fault == "chunk-digest":
            result["chunk_sha256"] = hashlib.sha256(data[1:]).hexdigest()
        if second and self.fault == "written-short":
            result["written"] -= 1
        return result, ""

    def answer(self, pc):
        """The PC's answer to each command frame."""
        return lambda frame: pc.answer(frame, *self.run(intent_of(frame)["action"],
                                                        json.loads(intent_of(frame)["value"])))


def asked(frames):
    """(action, arguments) of each command, with a write's data as its length."""
    out = []
    for f in frames:
        args = json.loads(intent_of(f)["value"])
        if "data" in args:
            args["data"] = len(base64.b64decode(args["data"]))
        out.append((intent_of(f)["action"], args))
    return out


def writes(content, start=0, chunk=4096, version=None):
    """The writes an uploader must send from `start`, the version before each one as the Volume gives it."""
    out, offset, n = [], start, 0
    while True:
        data = content[offset:offset + chunk]
        args = {"resource": "r-1", "path": "up.bin", **({"offset": offset} if offset else {}),
                **({"data": len(data)} if data else {}), "sha256": hashlib.sha256(data).hexdigest()}
        if offset:
            args["expected_version"] = version if n == 0 and version else f"v-w{n}"
        out.append(("file.write", args))
        offset, n = offset + len(data), n + 1
        if offset == len(content):
            return out, f"v-w{n}"


@pytest.mark.parametrize("content, chunk", [
    pytest.param(b"", 4096, id="empty"),
    pytest.param(CONTENT[:4096], 4096, id="one-full-chunk"),
    pytest.param(CONTENT, 4096, id="not-a-multiple"),
    pytest.param(CONTENT[:2500], 1000, id="smaller-chunks"),
])
def test_upload_file_writes_chunks_that_make_the_file(svc, dev, content, chunk):
    pc, vol = PC(dev), Volume()
    frames, got = serve(svc, dev, lambda: svc.upload_file(dev.id, "r-1", "up.bin", content, chunk=chunk),
                        vol.answer(pc))
    expected, final = writes(content, chunk=chunk)
    hashed = ("file.hash", {"resource": "r-1", "path": "up.bin", "expected_version": final})
    assert asked(frames) == expected + [hashed]
    assert got == final and vol.files["up.bin"] == content


@pytest.mark.parametrize("fault, message", [
    ("offset-skips", "write at 4096: {'offset': 8193}"),
    ("chunk-digest", "write at 4096: {'chunk_sha256'"),
    ("written-short", "write at 4096: {'written': 4095}"),
    ("flips-byte", "file.hash"),  # every answer right, the bytes stored wrong
])
def test_upload_file_stops_at_an_answer_that_does_not_fit(svc, dev, fault, message):
    pc, vol = PC(dev), Volume(fault=fault)
    frames, raised = serve(svc, dev, lambda: svc.upload_file(dev.id, "r-1", "up.bin", CONTENT), vol.answer(pc))
    assert isinstance(raised, FileResultError) and message in str(raised), raised
    # Nothing is written after the answer that does not fit.
    assert [a for a, _ in asked(frames)] == ["file.write"] * 2 + (
        ["file.write", "file.hash"] if fault == "flips-byte" else [])


def test_upload_file_to_a_name_that_exists_raises_the_refusal(svc, dev):
    pc, vol = PC(dev), Volume({"up.bin": b"old"})
    frames, raised = serve(svc, dev, lambda: svc.upload_file(dev.id, "r-1", "up.bin", CONTENT), vol.answer(pc))
    assert type(raised) is FileCommandError and raised.code == "file_exists", raised
    assert len(frames) == 1 and vol.files["up.bin"] == b"old"


@pytest.mark.parametrize("stored", [5000, 8192, len(CONTENT)], ids=["mid-chunk", "chunk-boundary", "complete"])
def test_upload_file_resumes_from_what_is_already_there(svc, dev, stored):
    pc, vol = PC(dev), Volume({"up.bin": CONTENT[:stored]})
    frames, got = serve(svc, dev, lambda: svc.upload_file(dev.id, "r-1", "up.bin", CONTENT, resume=True),
                        vol.answer(pc))
    where = {"resource": "r-1", "path": "up.bin"}
    checked = [("file.stat", where), ("file.hash", {**where, "expected_version": "v-0"})]
    if stored == len(CONTENT):
        assert asked(frames) == checked and got == "v-0"
    else:
        expected, final = writes(CONTENT, start=stored, version="v-0")
        assert asked(frames) == checked + expected + [("file.hash", {**where, "expected_version": final})]
        assert got == final
    assert vol.files["up.bin"] == CONTENT


@pytest.mark.parametrize("stored, message", [
    pytest.param(b"X" + CONTENT[1:5000], "file.hash", id="not-a-prefix"),
    pytest.param(CONTENT + b"!", "more than the 9988", id="longer"),
    pytest.param(b"", "exists and is empty", id="empty"),
])
def test_upload_file_does_not_resume_a_file_that_is_not_its_beginning(svc, dev, stored, message):
    pc, vol = PC(dev), Volume({"up.bin": stored})
    frames, raised = serve(svc, dev, lambda: svc.upload_file(dev.id, "r-1", "up.bin", CONTENT, resume=True),
                           vol.answer(pc))
    assert isinstance(raised, FileResultError) and message in str(raised), raised
    assert "file.write" not in [a for a, _ in asked(frames)] and vol.files["up.bin"] == stored


# ----- searching a folder tree


TREE = ["a/b/c.txt", "a.txt", "Z", "a/b", "ё/x", "a-b", "a/d"]
TREE_ORDER = ["Z", "a-b", "a.txt", "a/b", "a/b/c.txt", "a/d", "ё/x"]  # byte order: "-" < "." < "/"


def search_page(paths, args, fault=""):
    """One page of a recursive search as the PC builds it: paths under the folder after the cursor in
    byte order, up to the limit, the whole tree walked again for each page."""
    folder, after, limit = args.get("path", ""), args.get("after", ""), args.get("limit", 30)
    inside = [p for p in paths if fault == "outside" or not folder or p.startswith(folder + "/")]
    rest = [p for p in sorted(inside, key=str.encode) if p.encode() > after.encode()]
    if fault == "cursor-inclusive" and after:
        rest.insert(0, after)
    page = rest[:limit]
    if fault == "misordered" and len(page) > 1:
        page[0], page[1] = page[1], page[0]
    complete = len(page) == len(rest) and fault != "never-complete"
    last = page[-1] if page else ""
    return {"items": [{"name": p.rsplit("/", 1)[-1], "path": p, "directory": False, "size": 1, "version": "v"}
                      for p in page],
            "after": page[0] if fault == "after-first" and page else last, "page_complete": complete,
            "recursive": fault != "not-recursive",
            "visited": len(paths) + (len(after) if fault == "visited-varies" else 0)}


@pytest.mark.parametrize("folder, limit, pages", [("", 3, 3), ("", 0, 1), ("a", 2, 2)])
def test_search_tree_pages_in_byte_order_of_paths(svc, dev, folder, limit, pages):
    pc = PC(dev)
    frames, got = serve(svc, dev, lambda: svc.search_tree(dev.id, "r-1", folder, query="b", limit=limit),
                        lambda frame: pc.answer(frame, search_page(TREE, json.loads(intent_of(frame)["value"]))))
    items, count, visited = got
    found = [p for p in TREE_ORDER if not folder or p.startswith(folder + "/")]
    assert [i["path"] for i in items] == found and (count, visited) == (pages, len(TREE))
    cursors = [""] + found[limit - 1::limit][:pages - 1] if limit else [""]
    assert [json.loads(intent_of(f)["value"]) for f in frames] == [
        {"resource": "r-1", **({"path": folder} if folder else {}), **({"limit": limit} if limit else {}),
         **({"after": a} if a else {}), "query": "b", "recursive": True} for a in cursors]


@pytest.mark.parametrize("fault, folder, message", [
    ("cursor-inclusive", "", "repeats ['a.txt']"),
    ("misordered", "", "not in strictly increasing path order"),
    ("after-first", "", "after 'Z', last path ['a.txt']"),
    ("not-recursive", "", "not marked recursive"),
    ("outside", "a", "outside 'a'"),
    ("never-complete", "", "empty and not complete"),
    ("visited-varies", "", "the pages before"),
])
def test_search_tree_refuses_pages_that_do_not_fit_together(svc, dev, fault, folder, message):
    pc = PC(dev)
    _, raised = serve(svc, dev, lambda: svc.search_tree(dev.id, "r-1", folder, limit=3), lambda frame: pc.answer(
        frame, search_page(TREE, json.loads(intent_of(frame)["value"]), fault)))
    assert isinstance(raised, FileResultError) and message in str(raised), raised


# ----- the tree digest of a folder copy


def _line(path, content):
    return path.encode() + b"\0" + hashlib.sha256(content).hexdigest().encode() + b"\n"


EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


@pytest.mark.parametrize("files, lines", [
    pytest.param([("/a.txt", b"hello")], [_line("/a.txt", b"hello")], id="one-file"),
    pytest.param([("/sub/x.txt", b"")], [_line("/sub/x.txt", b"")], id="nested"),
    pytest.param([("/b", b"2"), ("/a", b"1")], [_line("/b", b"2"), _line("/a", b"1")], id="order-kept"),
    pytest.param([("/п.txt", hashlib.sha256(b"x").hexdigest())], [_line("/п.txt", b"x")], id="hex-digest-utf8"),
])
def test_tree_digest_hashes_one_line_per_file(files, lines):
    assert tree_digest(files) == hashlib.sha256(b"".join(lines)).hexdigest()


@pytest.mark.parametrize("files", [[("a.txt", b"")], [("/a", "AB" * 32)], [("/a", "ab" * 31)], [("/a", None)]],
                         ids=["no-slash", "uppercase-hex", "short-hex", "neither"])
def test_tree_digest_refuses_what_is_not_a_path_and_content(files):
    with pytest.raises(ValueError):
        tree_digest(files)


def _tree(root):
    """A folder with files at several depths, the trash at two depths, links and empty folders."""
    for rel, content in {"b.txt": b"b", "c.txt": b"c", "a/z.txt": b"z", "a/c/d.txt": b"d",
                         ".Velkoran-Trash/y.txt": b"y", "a/.velkoran-trash-2/t": b"t"}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(content)
    (root / "empty" / "deeper").mkdir(parents=True)
    (root / "link-file").symlink_to(root / "b.txt")
    (root / "link-dir").symlink_to(root / "a")


class _Listing(list):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("reverse", [False, True], ids=["name-order", "reverse-name-order"])
def test_scan_tree_walks_in_enumeration_order_skipping_the_trash_and_links(tmp_path, monkeypatch, reverse):
    _tree(tmp_path)
    real = os.scandir

    def enumerate_sorted(path):  # the enumeration order is the OS's; here one the test knows
        with real(path) as it:
            return _Listing(sorted(it, key=lambda e: e.name, reverse=reverse))

    monkeypatch.setattr(os, "scandir", enumerate_sorted)
    got = list(scan_tree(tmp_path))
    # Depth-first: the files of "a" come at the place of "a".
    order = ["/a/c/d.txt", "/a/z.txt", "/b.txt", "/c.txt"]
    assert [p for p, _ in got] == (["/c.txt", "/b.txt", "/a/z.txt", "/a/c/d.txt"] if reverse else order)
    assert dict(got) == {p: hashlib.sha256(p.rsplit("/", 1)[1][0].encode()).hexdigest() for p in order}
    assert folder_tree_digest(tmp_path) == tree_digest(got)
    # A PC whose volume lists names sorted, whatever this one does.
    assert [p for p, _ in scan_tree(tmp_path, order=str.encode)] == order
    assert folder_tree_digest(tmp_path, order=str.encode) == tree_digest(sorted(got, key=lambda f: order.index(f[0])))


def test_a_tree_of_empty_folders_has_the_digest_of_empty_input(tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "c").mkdir()
    (tmp_path / ".velkoran-trash" / "x").mkdir(parents=True)
    (tmp_path / ".velkoran-trash" / "x" / "f").write_bytes(b"f")
    assert folder_tree_digest(tmp_path) == tree_digest([]) == EMPTY_SHA256


# ----- resending a command whose answer never came


WRITTEN = {"created": True, "path": "Docs/New"}


@pytest.mark.parametrize("stored", ["completed", "attempted"])
def test_a_resent_command_is_the_same_signed_command_answered_from_the_journal(svc, dev, stored):
    pc, journal, sent = PC(dev), {}, []

    def answer(frame):
        known = journal.get(frame["command_id"])
        if known is None:  # acted on (or about to), then stopped before answering
            record = pc.record(frame, WRITTEN)
            journal[frame["command_id"]] = record if stored == "completed" else {
                k: v for k, v in {**record, "state": "attempted", "effect_requested": False}.items()
                if k != "file_result"}
            return []
        if known["state"] == "attempted":
            return [("unknown", text_of(known).decode())]
        return [ACCEPTED, ("completed", text_of(pc.receipt(known)).decode(), KIND)]

    def ask():
        sent.append(svc.relay_desktop_command(device_id=dev.id, action="file.mkdir",
                                              value='{"resource":"r-1","path":"Docs/New"}'))
        return svc.resend_file(dev.id, sent[0], timeout=10)

    frames, got = serve(svc, dev, ask, answer)
    first, again = frames
    assert first == sent[0]["frame"] and again["job_id"] != first["job_id"]
    assert {k: v for k, v in again.items() if k != "job_id"} == {k: v for k, v in first.items() if k != "job_id"}
    assert {"command_id", "text", "security", "sender_id"} <= set(again)
    if stored == "completed":
        assert got == WRITTEN
    else:
        assert type(got) is FileCommandError and (got.state, got.record_state) == ("unknown", "attempted"), got
    assert [j["state"] for j in svc.relay_jobs()] == [None, "completed" if stored == "completed" else "unknown"]


def test_relay_file_resend_hands_over_the_final_job_under_the_given_job_id(svc, dev):
    def ask():
        sent, _ = svc.relay_file_job(dev.id, "file.stat", {"resource": "r-1"})
        return svc.relay_file_resend(dev.id, sent, job_id="job-again")

    frames, job = serve(svc, dev, ask, lambda frame: [("failed", "desktop_command_replayed")])
    assert [f["job_id"] for f in frames][1] == job["job_id"] == "job-again"
    assert (job["state"], job["command"]["command_id"]) == ("failed", frames[0]["command_id"])


# ----- uploading, downloading and searching from the command line


def test_upload_then_download_from_the_command_line(svc, dev, tmp_path):
    pc, vol = PC(dev), Volume()
    (tmp_path / "src.bin").write_bytes(CONTENT)
    port = ("--port", str(svc.port))

    def ask():
        up = cli("upload", dev.id, "r-1", "Docs/up.bin", str(tmp_path / "src.bin"), "--chunk", "3000", *port)
        down = cli("download", dev.id, "r-1", "Docs/up.bin", str(tmp_path / "back.bin"), *port)
        again = cli("upload", dev.id, "r-1", "Docs/up.bin", str(tmp_path / "src.bin"), *port)
        return up, down, again

    frames, (up, down, again) = serve(svc, dev, ask, vol.answer(pc))
    digest = hashlib.sha256(CONTENT).hexdigest()
    assert up.returncode == 0, up.stderr
    assert json.loads(up.stdout) == {"version": "v-w4", "size": len(CONTENT), "sha256": digest}
    assert [json.loads(intent_of(f)["value"]).get("offset", 0) for f in frames[:4]] == [0, 3000, 6000, 9000]
    assert down.returncode == 0, down.stderr
    assert json.loads(down.stdout) == {"size": len(CONTENT), "sha256": digest}
    assert (tmp_path / "back.bin").read_bytes() == CONTENT == vol.files["Docs/up.bin"]
    # The name exists now: the device refuses the new file.
    assert (again.returncode, again.stdout) == (1, "failed: file_exists\n"), again.stderr


@pytest.mark.parametrize("fault, code, out", [
    ("", 0, None),
    ("cursor-inclusive", 1, "mismatch\n"),
])
def test_search_from_the_command_line(svc, dev, fault, code, out):
    pc = PC(dev)
    frames, r = serve(svc, dev, lambda: cli("search", dev.id, "r-1", "a", "--query", "b", "--limit", "1",
                                            "--port", str(svc.port)),
                      lambda frame: pc.answer(frame, search_page(TREE, json.loads(intent_of(frame)["value"]), fault)))
    assert r.returncode == code, r.stderr
    if out is None:
        got = json.loads(r.stdout)
        assert [i["path"] for i in got["items"]] == ["a/b", "a/b/c.txt", "a/d"]
        assert (got["pages"], got["visited"]) == (3, len(TREE))
    else:
        assert r.stdout == out and "page 2 repeats ['a/b']" in r.stderr
    assert json.loads(intent_of(frames[0])["value"]) == {"resource": "r-1", "path": "a", "limit": 1, "query": "b",
                                                        "recursive": True}


def test_upload_from_the_command_line_needs_a_local_file(svc, dev, tmp_path):
    r = cli("upload", dev.id, "r-1", "a.bin", str(tmp_path / "none.bin"), "--port", str(svc.port))
    assert r.returncode == 2 and "none.bin" in r.stderr
    assert svc.relay_jobs() == []
