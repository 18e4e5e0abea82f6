"""File commands from the owner's main device and the PC's signed receipts: the argument text the
intent carries, which receipts are trusted, paging a folder and reading a file in chunks, and the
`files` command line. The PC's side is played here from the protocol: it answers each command
frame with the record it would keep, signed with its device key and reduced to the receipt."""

import asyncio
import base64
import hashlib
import json
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from devservice import FileCommandError, FileResultError, ReceiptRejected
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


@pytest.mark.parametrize("answer, code, state", [
    # Refused before anything ran: the code is the whole detail.
    pytest.param(lambda pc, f: [ACCEPTED, ("failed", "desktop_local_permission_denied")],
                 "desktop_local_permission_denied", "failed", id="refused"),
    pytest.param(lambda pc, f: [("failed", "invalid_file_arguments")], "invalid_file_arguments", "failed",
                 id="refused-without-accepted"),
    # Ran and failed: the code is inside the signed record.
    pytest.param(lambda pc, f: pc.answer(f, code="native_action_failed"), "native_action_failed", "failed",
                 id="signed-failure"),
    pytest.param(lambda pc, f: [("unknown", text_of({**pc.record(f, STAT), "state": "attempted"}).decode())],
                 "", "unknown", id="attempted"),
])
def test_a_failed_or_unknown_job_raises_with_its_code(svc, dev, answer, code, state):
    pc = PC(dev)
    _, raised = serve(svc, dev, lambda: svc.relay_file(dev.id, "file.read", '{"Resource":"r"}'),
                      lambda frame: answer(pc, frame))
    assert type(raised) is FileCommandError, raised
    assert (raised.code, raised.state) == (code, state)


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
    items = [{"name": n, "path": f"Docs/{n}", "directory": False, "size": len(n), "version": f"v-{n}"} for n in page]
    return {"items": items, "after": page[-1] if page else "", "page_complete": complete}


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
