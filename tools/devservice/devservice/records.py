"""The signed records of the authority chain (grant, command, a signed body, a request of two, and the
desktop intent the owner's main device signs) and the opening of one signed body under a given key,
shared by the owner's side that signs grants and intents and the service's side that checks a
submitted task."""

from __future__ import annotations

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from .canonical import Field, Record, RecordValue
from .encoding import std_b64

GRANT = Record(
    Field("version", "int64"), Field("kind", "string"), Field("network", "string"), Field("id", "string"),
    Field("revision", "uint64"), Field("subject", "string"), Field("subject_key", "string"),
    Field("target", "string"), Field("actions", ("nullable", ("list", "string"))),
    Field("resources", ("nullable", ("list", "string"))), Field("not_before", "int64"), Field("expires", "int64"))

COMMAND = Record(
    Field("version", "int64"), Field("kind", "string"), Field("network", "string"), Field("id", "string"),
    Field("subject", "string"), Field("target", "string"), Field("grant_id", "string"),
    Field("grant_revision", "uint64"), Field("action", "string"), Field("resource", "string"),
    Field("epoch", "uint64"), Field("issued", "int64"), Field("expires", "int64"), Field("payload_hash", "string"))

# Signed by the main device key; its canonical text is both the signed body and a desktop command's text.
DESKTOP_INTENT = Record(
    Field("version", "int64"), Field("kind", "string"), Field("network", "string"), Field("sender", "string"),
    Field("target", "string"), Field("id", "string"), Field("action", "string"), Field("value", "string"),
    Field("issued", "int64"), Field("expires", "int64"))

SIGNED = Record(Field("body", "string"), Field("signature", "string"))
REQUEST = Record(Field("grant", SIGNED), Field("command", SIGNED))

# Bodies above this are refused before any signature work, as any text field of that size would be.
BODY_LIMIT = 262_144


class Refused(ValueError):
    """Why a signed body was not opened; the text names the failing step."""


def open_signed(signed: RecordValue, public_key: str, record: Record, signer: str) -> dict:
    """The fields of `record` carried by `signed`, once its signature verifies under `public_key`
    (standard base64 of 32 bytes; `signer` names it in a refusal). The body text itself need not
    be canonical: what was signed is those bytes, whatever their spelling."""
    body = std_b64(signed.fields.get("body", ""), None)
    if body is None or len(body) > BODY_LIMIT:
        raise Refused("body is not canonical standard base64")
    signature = std_b64(signed.fields.get("signature", ""), 64)
    if signature is None:
        raise Refused("signature is not canonical standard base64 of 64 bytes")
    key = std_b64(public_key, 32)
    if key is None:
        raise Refused(f"{signer} is not 32 bytes of standard base64")
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(signature, body)
    except InvalidSignature:
        raise Refused(f"signature does not verify under {signer}") from None
    try:
        return record.loads(body.decode("utf-8")).fields
    except (UnicodeDecodeError, ValueError):
        raise Refused("body is not exactly the record") from None
