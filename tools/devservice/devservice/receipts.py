"""File commands as the owner's main device sends them and the PC's signed receipts it gets back:
the argument text of a file action, and the opening of a final job into the file result, trusted
only once the PC's own key has signed it and it answers the very command that was sent."""

from __future__ import annotations

import hashlib

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from . import canonical
from .canonical import Field, Record
from .encoding import std_b64
from .records import DESKTOP_INTENT

# Every key is optional and an empty one is left out, as the PC writes its own arguments.
FILE_ARGS = Record(*(Field(key, kind, omit_empty=True) for key, kind in (
    ("resource", "string"), ("path", "string"), ("destination_resource", "string"), ("destination", "string"),
    ("expected_version", "string"), ("limit", "int64"), ("after", "string"), ("query", "string"),
    ("offset", "int64"), ("data", "string"), ("sha256", "string"), ("trash_id", "string"),
    ("recursive", "bool"))))
_KINDS = {f.key: f.type for f in FILE_ARGS.fields}

RECEIPT_KEYS = ("action", "action_id", "app_version", "device_id", "request_sha256", "signed_file_result", "state")
# What the receipt keeps of the full record; each must read the same outside and inside the signature.
OUTER_KEYS = tuple(k for k in RECEIPT_KEYS if k != "signed_file_result")
RECORD_STATE_OF_JOB = {"completed": "completed", "failed": "failed"}
RESPONSE_KIND = "win7-file-v1"


class FileCommandError(Exception):
    """A file command that gave no file result: `code` is the device's refusal (a failed job's
    detail) or the code its signed record carries, `state` the job's final state, `record_state` the
    state of the record the detail carries ("attempted" for an outcome the PC's journal cannot tell,
    "failed" for a signed failure, "" when the detail is no record)."""

    def __init__(self, code: str, state: str, message: str, record: dict | None = None):
        super().__init__(f"{state}: {code}: {message}" if code else f"{state}: {message}")
        self.code, self.state, self.record = code, state, record
        found = record.get("state") if isinstance(record, dict) else None
        self.record_state = found if isinstance(found, str) else ""


class ReceiptRejected(FileCommandError):
    """The job's receipt cannot be trusted: not signed by the PC's key, not the record signed, or
    not about the command that was sent. `code`: "invalid_schema", "invalid_encoding",
    "bad_signature", "receipt_not_canonical", "receipt_mismatch"."""


def file_args_text(args: dict | str) -> str:
    """The argument text of a file action: a dict as the compact text of its `FileArgs` (declared
    order, empty fields left out); a text is sent as it is, so that a test can send one the PC must
    refuse."""
    if isinstance(args, str):
        return args
    unknown = sorted(set(args) - set(_KINDS))
    if unknown:
        raise ValueError(f"not file arguments: {', '.join(unknown)}")
    for key, value in args.items():
        kind = _KINDS[key]
        ok = (isinstance(value, bool) if kind == "bool" else
              isinstance(value, int) and not isinstance(value, bool) if kind == "int64" else isinstance(value, str))
        if not ok:
            raise ValueError(f"file argument {key} is not a {'flag' if kind == 'bool' else 'integer' if kind == 'int64' else 'text'}")
    return FILE_ARGS.write(args)


def request_digest(intent: dict, security: str) -> str:
    """What the PC records as "request_sha256": the hash of {"intent", "security"} with the intent
    written as its record (declared order) and the frame's security text as a string."""
    text = '{"intent":' + DESKTOP_INTENT.write(intent) + ',"security":' + canonical.write_string(security) + "}"
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _plain(v):
    """A strictly parsed value with integers kept as integers (sizes and offsets are compared exactly)."""
    if isinstance(v, canonical.Number):
        return int(v) if v.lstrip("-").isdigit() else float(v)
    if isinstance(v, list):
        return [_plain(x) for x in v]
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    return v


def _object(text) -> dict | None:
    if not isinstance(text, (str, bytes)):
        return None
    try:
        value = canonical.loads_exact(text)
    except (ValueError, UnicodeDecodeError):
        return None
    return _plain(value) if isinstance(value, dict) else None


def open_file_job(job: dict, sent: dict, device_id: str, public_key: str) -> dict:
    """The file result of a final job answering `sent` (the control answer of the desktop command:
    its "frame" and "intent"), once the receipt verifies under the PC's `public_key`. Raises
    FileCommandError for a refusal or a record that failed or stayed unknown, ReceiptRejected for a
    receipt that is not to be trusted."""
    state = job["state"]
    final = job["states"][-1]
    detail = final["detail"]
    outer = _object(detail)
    if state == "unknown":
        # A record left "attempted" is never signed; it only tells that the outcome is not known
        # (the PC answers so again when the same command is sent once more).
        code = outer.get("code", "") if outer else (detail if isinstance(detail, str) else "")
        recorded = outer.get("state") if outer else None
        why = f"the PC's record was left {recorded}" if isinstance(recorded, str) else "no record"
        raise FileCommandError(code if isinstance(code, str) else "", state,
                               f"the outcome is not known ({why}): {detail}", outer)
    if outer is None:
        if state == "failed" and isinstance(detail, str):
            raise FileCommandError(detail, state, "refused before it ran")
        raise ReceiptRejected("invalid_schema", state, f"the detail is not a receipt: {detail!r}")

    def reject(code: str, why: str):
        raise ReceiptRejected(code, state, why, outer)

    if sorted(outer) != list(RECEIPT_KEYS):
        reject("invalid_schema", f"receipt keys {sorted(outer)}, not {list(RECEIPT_KEYS)}")
    signed = outer["signed_file_result"]
    if not isinstance(signed, dict) or sorted(signed) != ["body", "signature"]:
        reject("invalid_schema", "signed_file_result is not exactly {body, signature}")
    body = std_b64(signed["body"], None)
    signature = std_b64(signed["signature"], 64)
    key = std_b64(public_key, 32)
    if body is None or signature is None:
        reject("invalid_encoding", "the body or the 64-byte signature is not canonical standard base64")
    if key is None:
        raise ValueError(f"the device's public key is not 32 bytes of standard base64: {public_key!r}")
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(signature, body)
    except InvalidSignature:
        reject("bad_signature", "signed_file_result does not verify under the device's key")
    record = _object(body)
    if record is None:
        reject("invalid_schema", "the signed body is not a JSON object")
    try:
        # Sign writes the canonical text; anything else was not made by Sign.
        canonical_body = canonical.dumps_bytes(record) == body
    except (TypeError, ValueError):
        canonical_body = False
    if not canonical_body:
        reject("receipt_not_canonical", "the signed body is not the canonical text of the record")

    intent, frame = sent["intent"], sent["frame"]
    expected = {"action_id": intent["id"], "device_id": device_id, "action": intent["action"],
                "request_sha256": request_digest(intent, frame["security"])}
    mismatched = [k for k in OUTER_KEYS if record.get(k) != outer[k]]
    mismatched += [k for k, v in expected.items() if outer[k] != v and k not in mismatched]
    if RECORD_STATE_OF_JOB.get(state) != outer["state"] and "state" not in mismatched:
        mismatched.append("state")
    if mismatched:
        reject("receipt_mismatch", "the receipt does not match the signed record or the command sent: "
                                   + ", ".join(mismatched))
    if final.get("response_kind") != RESPONSE_KIND:
        reject("receipt_mismatch", f"response_kind {final.get('response_kind')!r}, not {RESPONSE_KIND!r}")

    if record["state"] == "failed":
        raise FileCommandError(record.get("code", ""), state, "the file action failed", record)
    result = record.get("file_result")
    if not isinstance(result, dict):
        reject("invalid_schema", "a completed record without a file_result table")
    return result
