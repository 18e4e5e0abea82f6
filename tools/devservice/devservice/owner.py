"""The owner's main device of each network: its two keys, pairing links, the checks it makes
on a pairing request, the answers, grants and desktop intents it signs, and the faults tests ask
it to make.

The owner root key signs grants; the main device key is what a paired device later trusts
for desktop intents. Both are kept as seeds in the state so a restarted stand-in keeps them.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import secrets

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from . import canonical
from .canonical import Field, Record
from .encoding import std_b64
from .records import DESKTOP_INTENT, GRANT, SIGNED

# The request as a record in the order its keys are listed; a table's canonical text sorts them.
# Either spelling is a canonical text, so the main device takes both (see `check_request`).
PAIR_REQUEST = Record(
    Field("version", "int64"), Field("kind", "string"), Field("invitation", "string"), Field("network", "string"),
    Field("target", "string"), Field("peer", "string"), Field("public_key", "string"))
REQUEST_KEYS = {f.key for f in PAIR_REQUEST.fields}

GRANT_TTL = 30 * 24 * 3600
DEFAULT_ACTIONS = ["agent.turn.start"]
DEFAULT_RESOURCES = ["ai-workspace"]
GRANT_OPTION_KEYS = {"revision", "not_before", "expires", "valid_for", "actions", "resources", "id", "network",
                     "target"}

# What a test can ask the main device to get wrong in an answer (pairing or restored grant).
FAULTS = {
    "": "a correct answer",
    "mac_last_char": "the answer's MAC text with its last character changed",
    "mac_last_byte": "the answer's MAC in canonical base64 over a digest whose last byte differs",
    "other_peer": "the answer names another peer device",
    "other_public_key": "the answer names another device public key",
    "other_owner_signature": "the grant is signed by another owner key (the answer still names the real one)",
    "owner_key_changed": "the answer names another owner key and the grant is signed by it",
    "device_key_changed": "the answer names another main device key",
    "not_yet_valid": "the grant's not_before lies one second after the moment the answer is served",
    "expired": "the grant expired one second before it was signed",
}


DESKTOP_LIFETIME = 30  # seconds; a device accepts at most 45
# What a test can ask the main device to get wrong in a desktop command; each breaks one check of the PC.
DESKTOP_FAULTS = {
    "": "a correct command",
    "root_key": "the intent is signed by the owner root key instead of the main device key",
    "other_target": "the intent names another device as its target",
    "extra_space": "the command's text is the intent text with one space more (the signature covers the right text)",
    "expired": "the intent was issued 120 s ago and expired 90 s ago",
}


def b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


def public_b64(key: Ed25519PrivateKey) -> str:
    return b64(key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def key_from_seed(seed: str) -> Ed25519PrivateKey:
    return Ed25519PrivateKey.from_private_bytes(base64.b64decode(seed))


def new_seed() -> str:
    return b64(os.urandom(32))


def mac(secret: bytes, body_text: str) -> str:
    return b64(hmac.new(secret, body_text.encode(), hashlib.sha256).digest())


def packet(secret: bytes, value: dict) -> dict:
    body = b64(canonical.dumps_bytes(value))
    return {"body": body, "mac": mac(secret, body)}


def sign_grant(key: Ed25519PrivateKey, fields: dict) -> dict:
    text = GRANT.write(fields).encode()
    return {"body": b64(text), "signature": b64(key.sign(text))}


def grant_options(d) -> dict:
    """A test's choice of revision, validity window, actions and resources, checked."""
    if d is None:
        return {}
    if not isinstance(d, dict):
        raise ValueError("grant is a JSON object")
    unknown = set(d) - GRANT_OPTION_KEYS
    if unknown:
        raise ValueError(f"unknown grant keys: {sorted(unknown)}")
    out = {}
    for k in ("revision", "not_before", "expires", "valid_for"):
        if k in d:
            if not isinstance(d[k], int) or isinstance(d[k], bool):
                raise ValueError(f"grant {k} is an integer")
            out[k] = d[k]
    if out.get("revision", 0) < 0:
        raise ValueError("grant revision is not negative")
    for k in ("actions", "resources"):
        if k in d:
            if d[k] is not None and not (isinstance(d[k], list) and all(isinstance(x, str) for x in d[k])):
                raise ValueError(f"grant {k} is a list of texts or null")
            out[k] = d[k]
    for k in ("id", "network", "target"):
        if k in d:
            if not isinstance(d[k], str):
                raise ValueError(f"grant {k} is a text")
            out[k] = d[k]
    return out


def check_desktop_fault(fault) -> str:
    fault = fault or ""
    if fault not in DESKTOP_FAULTS:
        raise ValueError(f"unknown desktop fault {fault!r}; one of {sorted(k for k in DESKTOP_FAULTS if k)}")
    return fault


def check_fault(fault) -> str:
    fault = fault or ""
    if fault not in FAULTS:
        raise ValueError(f"unknown fault {fault!r}; one of {sorted(k for k in FAULTS if k)}")
    return fault


class Owners:
    """The main devices of all networks, over the shared state."""

    def __init__(self, state):
        self.state = state

    @property
    def table(self) -> dict:
        return self.state.data["owners"]

    # ----- keys

    def of_network(self, network: str) -> dict:
        owner = self.table.get(network)
        if owner is None:
            account = next((a for a in self.state.data["accounts"].values() if a["network_id"] == network), None)
            if account is None:
                raise KeyError(f"no network {network!r}")
            owner = {"network": network, "account": account["username"], "target": account["main_device"],
                     "owner_seed": new_seed(), "device_seed": new_seed(), "grant_ids": {}}
            self.table[network] = owner
            self._publish_device_key(owner)
            self.state.save()
        return owner

    def find(self, data: dict) -> dict:
        """The owner named by "network_id" or by "username" in a control call."""
        if isinstance(data.get("network_id"), str):
            return self.of_network(data["network_id"])
        if isinstance(data.get("username"), str):
            account = self.state.data["accounts"].get(data["username"])
            if account is None:
                raise KeyError(f"no account {data['username']!r}")
            return self.of_network(account["network_id"])
        accounts = list(self.state.data["accounts"].values())
        if len(accounts) != 1:
            raise ValueError("name the network: network_id or username")
        return self.of_network(accounts[0]["network_id"])

    def _publish_device_key(self, owner: dict) -> None:
        main = self.state.device(owner["target"])
        if main is not None:
            main["public_key"] = public_b64(key_from_seed(owner["device_seed"]))

    def describe(self, owner: dict) -> dict:
        return {"network_id": owner["network"], "username": owner["account"], "target": owner["target"],
                "owner_key": public_b64(key_from_seed(owner["owner_seed"])),
                "device_key": public_b64(key_from_seed(owner["device_seed"]))}

    def rotate(self, owner: dict, owner_key: bool, device_key: bool) -> dict:
        if owner_key:
            owner["owner_seed"] = new_seed()
        if device_key:
            owner["device_seed"] = new_seed()
            self._publish_device_key(owner)
        self.state.save()
        return self.describe(owner)

    # ----- grants

    def grant_fields(self, owner: dict, subject: str, subject_key: str, options: dict, now: int) -> dict:
        gid = options.get("id") or owner["grant_ids"].get(subject)
        if not gid:
            gid = owner["grant_ids"][subject] = "grant-" + secrets.token_hex(8)
            self.state.save()  # every grant of the device carries this id, after a restart too
        not_before = options.get("not_before", now)
        expires = options.get("expires", not_before + options.get("valid_for", GRANT_TTL))
        # A grant naming another network or target, still signed by this owner, is one a
        # receiving side must refuse on its contents alone.
        return {"version": 1, "kind": "grant", "network": options.get("network", owner["network"]), "id": gid,
                "revision": options.get("revision", 1), "subject": subject, "subject_key": subject_key,
                "target": options.get("target", owner["target"]), "actions": options.get("actions", DEFAULT_ACTIONS),
                "resources": options.get("resources", DEFAULT_RESOURCES), "not_before": not_before,
                "expires": expires}

    def sign(self, owner: dict, fields: dict, other_signer: bool = False) -> dict:
        key = Ed25519PrivateKey.generate() if other_signer else key_from_seed(owner["owner_seed"])
        return sign_grant(key, fields)

    def response(self, owner: dict, peer: str, peer_key: str, options: dict, fault: str, now: int) -> dict:
        """The pair-response table the main device sends, with the asked-for fault built in."""
        fields = self.grant_fields(owner, peer, peer_key, options, now)
        if fault == "not_yet_valid":
            fields["not_before"] = now + 1
            fields["expires"] = max(fields["expires"], now + GRANT_TTL)
        elif fault == "expired":
            fields["not_before"], fields["expires"] = min(fields["not_before"], now - 3600), now - 1
        desc = self.describe(owner)
        owner_key, signer = desc["owner_key"], key_from_seed(owner["owner_seed"])
        if fault == "other_owner_signature":
            signer = Ed25519PrivateKey.generate()
        elif fault == "owner_key_changed":
            signer = Ed25519PrivateKey.generate()
            owner_key = public_b64(signer)
        resp = {"kind": "pair-response", "version": 1, "network": owner["network"], "target": owner["target"],
                "peer": peer, "public_key": peer_key, "owner_key": owner_key, "device_key": desc["device_key"],
                "grant": sign_grant(signer, fields)}
        if fault == "other_peer":
            resp["peer"] = "dev-" + secrets.token_hex(8)
        elif fault == "other_public_key":
            resp["public_key"] = public_b64(Ed25519PrivateKey.generate())
        elif fault == "device_key_changed":
            resp["device_key"] = public_b64(Ed25519PrivateKey.generate())
        return resp

    @staticmethod
    def answer_packet(secret: bytes, response: dict, fault: str) -> dict:
        p = packet(secret, response)
        if fault == "mac_last_char":
            p["mac"] = p["mac"][:-1] + ("A" if p["mac"][-1] != "A" else "B")
        elif fault == "mac_last_byte":
            digest = bytearray(base64.b64decode(p["mac"]))
            digest[-1] ^= 0x01
            p["mac"] = b64(bytes(digest))
        return p

    # ----- desktop commands

    def desktop_command(self, owner: dict, target: str, action: str, value: str, command_id: str, now: int,
                        issued: int | None = None, expires: int | None = None, fault: str = "") -> dict:
        """A desktop intent from the main device to `target`, signed with the main device key (the
        "device_key" a paired device keeps), with the asked-for fault built in: {"intent": the fields
        signed, "text": the command's text, "security": the Signed record as its JSON text}."""
        fault = check_desktop_fault(fault)
        issued = now if issued is None else issued
        expires = issued + DESKTOP_LIFETIME if expires is None else expires
        if fault == "expired":
            issued, expires = now - 120, now - 90
        intent = {"version": 1, "kind": "desktop-command", "network": owner["network"], "sender": owner["target"],
                  "target": "dev-" + secrets.token_hex(8) if fault == "other_target" else target,
                  "id": command_id, "action": action, "value": value, "issued": issued, "expires": expires}
        text = DESKTOP_INTENT.write(intent)
        signer = key_from_seed(owner["owner_seed" if fault == "root_key" else "device_seed"])
        signed = {"body": b64(text.encode()), "signature": b64(signer.sign(text.encode()))}
        if fault == "extra_space":
            # After the first colon: the text still reads as the same JSON value, but not byte for byte.
            text = text.replace(":", ": ", 1)
        return {"intent": intent, "text": text, "security": SIGNED.write(signed)}

    # ----- links

    def link(self, owner: dict, pairing_id: str, secret: bytes, expires: int, override: dict) -> tuple[str, dict]:
        desc = self.describe(owner)
        table = {"version": 1, "expires": expires, "network": owner["network"], "secret": b64(secret),
                 "id": pairing_id, "target": owner["target"], "owner_key": desc["owner_key"],
                 "device_key": desc["device_key"], **override}
        data = base64.urlsafe_b64encode(canonical.dumps_bytes(table)).decode().rstrip("=")
        return "velkoran://pair?data=" + data, table


def check_request(pkt, secret: bytes, expect: dict) -> tuple[dict | None, int, str]:
    """The main device's checks of a pairing request packet: (request, status, refusal)."""
    if not (isinstance(pkt, dict) and set(pkt) == {"body", "mac"}
            and all(isinstance(v, str) for v in pkt.values())):
        return None, 400, "packet must be {body, mac} texts"
    # Compared in constant time: a MAC refusal must not tell how many leading bytes were right.
    if not hmac.compare_digest(mac(secret, pkt["body"]).encode(), pkt["mac"].encode()):
        return None, 403, "pairing request MAC does not verify"
    raw = std_b64(pkt["body"], None)
    if raw is None:
        return None, 400, "pairing request body is not canonical standard base64"
    try:
        req = canonical.loads_exact(raw.decode("utf-8"))
    except ValueError:
        return None, 400, "pairing request body is not JSON"
    if not isinstance(req, dict) or set(req) != REQUEST_KEYS:
        return None, 400, f"pairing request keys must be {sorted(REQUEST_KEYS)}"
    try:
        typed = PAIR_REQUEST.decode(req)
    except ValueError:
        return None, 400, "pairing request has a value of the wrong type"
    if raw != canonical.dumps_bytes(typed) and raw != canonical.dumps_bytes(canonical.to_generic(req)):
        return None, 400, "pairing request body is not a canonical JSON text"
    req = typed.fields
    for key in ("version", "kind", "invitation", "network", "target", "peer", "public_key"):
        if req[key] != expect[key]:
            status = 403 if key in ("peer", "public_key") else 400
            return None, status, f"pairing request {key} must be {json.dumps(expect[key])}"
    return req, 200, ""
