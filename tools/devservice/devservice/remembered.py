"""Remembered sign-in: begin (the service states a context), finish (the device's signed
proof and the one-time result key), result (the same answer again), ack (done).

The session goes back encrypted under the result key, so only the device that generated
that key can read it; the key's hash was committed to at begin.
"""

from __future__ import annotations

import base64
import hashlib
import json
import os
import re

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import canonical
from .encoding import std_b64, url_b64, url_b64_encode
from .errors import ApiError
from .state import State, new_id, same_secret

IDENTIFIER = re.compile(r"[A-Za-z0-9_-]{1,100}")
HEX64 = re.compile(r"[0-9a-f]{64}")
PURPOSES = ("login", "bind", "refresh")
REQUEST_KEYS = {"request_id", "public_key", "auth_secret", "result_key_hash", "device_name", "device_kind",
                "device_id"}
STATUS_KEYS = {"request_id", "auth_secret", "proof_hash"}


def proof_hash(proof: dict) -> str:
    return hashlib.sha256(f"{proof['body']}.{proof['signature']}".encode()).hexdigest()


def seal_session(session: dict, key: bytes, request_id: str, phash: str) -> str:
    nonce = os.urandom(12)
    aad = f"{request_id}|{phash}".encode()
    plain = json.dumps(session, ensure_ascii=False).encode()
    return url_b64_encode(nonce + AESGCM(key).encrypt(nonce, plain, aad))


class Remembered:
    def __init__(self, state: State):
        self.state = state

    @property
    def pending(self) -> dict:
        return self.state.data["remembered"]

    def _expire_old(self) -> None:
        now, keep = self.state.now(), int(self.state.settings["result_retention"])
        for rid in [r for r, p in self.pending.items()
                    if (p.get("acked") or p["context"]["expires"]) + keep < now]:
            del self.pending[rid]

    # ----- begin

    def _check_request(self, purpose: str, body: dict) -> dict:
        allowed = REQUEST_KEYS | ({"username", "password"} if purpose == "login" else set())
        unknown = set(body) - allowed
        if unknown:
            raise ApiError(400, f"unexpected keys: {', '.join(sorted(unknown))}")
        req = {k: body.get(k) for k in REQUEST_KEYS if k in body}
        rid = req.get("request_id")
        if not isinstance(rid, str) or not IDENTIFIER.fullmatch(rid):
            raise ApiError(400, "request_id is not an identifier")
        if std_b64(req.get("public_key"), 32) is None:
            raise ApiError(400, "public_key is not a 32-byte key in standard base64")
        if not isinstance(req.get("auth_secret"), str) or not req["auth_secret"]:
            raise ApiError(400, "auth_secret is required")
        if not isinstance(req.get("result_key_hash"), str) or not HEX64.fullmatch(req["result_key_hash"]):
            raise ApiError(400, "result_key_hash is not a lowercase SHA-256")
        name = req.get("device_name")
        if not isinstance(name, str) or len(name) > 64:
            raise ApiError(400, "device_name must be a text of at most 64 characters")
        if req.get("device_kind") != "host":
            raise ApiError(400, "device_kind must be host")
        if purpose == "login":
            if "device_id" in req:
                raise ApiError(400, "a login names no device_id")
        elif not isinstance(req.get("device_id"), str) or not req["device_id"]:
            raise ApiError(400, "device_id is required")
        return req

    def begin(self, purpose: str, body: dict, token: str, audience: str) -> dict:
        self._expire_old()
        req = self._check_request(purpose, body)
        rid = req["request_id"]
        known = self.pending.get(rid)
        if known is not None:
            # The client repeats an unanswered begin with the very same request.
            if known["purpose"] != purpose or known["request"] != req:
                raise ApiError(409, "request_id already used for another request")
            if purpose == "bind":
                self._bearer_device(token, req["device_id"])
            return {"context": known["context"]}

        new_device = None
        if purpose == "login":
            account = self.state.check_password(body.get("username"), body.get("password"))
            if account is None:
                raise ApiError(401, "invalid username or password")
            same_key = [d for d in self.state.data["devices"].values()
                        if d["account"] == account["username"] and d["kind"] == "host"
                        and d["public_key"] == req["public_key"]]
            if same_key:
                if self.state.barred(same_key[0]):
                    raise ApiError(403, "device is blocked or forgotten in its network")
                device_id = same_key[0]["id"]
            else:
                # The device is made at finish, once the key has proved itself.
                device_id, new_device = new_id("dev"), {"name": req["device_name"]}
        elif purpose == "bind":
            dev = self._bearer_device(token, req["device_id"])
            if dev["public_key"] and dev["public_key"] != req["public_key"]:
                raise ApiError(403, "device is bound to another key")
            account, device_id = self.state.account_of(dev["account"]), dev["id"]
        else:
            dev = self._refresh_device(req["auth_secret"])
            if dev is None:
                raise ApiError(401, "invalid refresh token")
            if dev["id"] != req["device_id"]:
                raise ApiError(403, "refresh token belongs to another device")
            if self.state.barred(dev):
                raise ApiError(403, "device is blocked or forgotten in its network")
            if dev["public_key"] != req["public_key"]:
                raise ApiError(403, "device is bound to another key")
            account, device_id = self.state.account_of(dev["account"]), dev["id"]

        now = self.state.now() + int(self.state.settings["context_skew"])
        context = {"kind": "remembered-session", "version": 1, "purpose": purpose, "audience": audience,
                   "request_id": rid, "public_key": req["public_key"],
                   "result_key_hash": req["result_key_hash"], "device": device_id,
                   "network": account["network_id"], "issued": now,
                   "expires": now + int(self.state.settings["context_ttl"]),
                   **self.state.settings["context_override"]}
        self.pending[rid] = {"purpose": purpose, "request": req, "context": context,
                             "account": account["username"], "new_device": new_device,
                             "proof": None, "response": None, "acked": None}
        self.state.save()
        return {"context": context}

    def _bearer_device(self, token: str, device_id: str) -> dict:
        dev = self.state.token_device(token)
        if dev is None:
            raise ApiError(401, "invalid or expired token")
        if dev["id"] != device_id:
            raise ApiError(403, "device_id does not match the session")
        return dev

    def _refresh_device(self, secret: str) -> dict | None:
        for rt, entry in self.state.data["refresh_tokens"].items():
            if same_secret(rt, secret):
                return self.state.device(entry["device_id"])
        return None

    # ----- finish, result, ack

    def _pending_for(self, body: dict, keys: set) -> dict:
        unknown = set(body) - keys
        if unknown:
            raise ApiError(400, f"unexpected keys: {', '.join(sorted(unknown))}")
        self._expire_old()
        p = self.pending.get(body.get("request_id")) if isinstance(body.get("request_id"), str) else None
        if p is None:
            raise ApiError(404, "unknown sign-in request")
        if not isinstance(body.get("auth_secret"), str) or not same_secret(p["request"]["auth_secret"],
                                                                           body["auth_secret"]):
            raise ApiError(403, "auth_secret does not match")
        return p

    def finish(self, body: dict, token: str) -> dict:
        p = self._pending_for(body, {"request_id", "auth_secret", "proof", "result_key"})
        proof = body.get("proof")
        if not (isinstance(proof, dict) and set(proof) == {"body", "signature"}
                and all(isinstance(v, str) for v in proof.values())):
            raise ApiError(400, "proof must be {body, signature}")
        if p["response"] is not None:
            if proof != p["proof"]:
                raise ApiError(409, "sign-in already finished with another proof")
            return self._answer(p)
        ctx, req = p["context"], p["request"]
        if p["purpose"] == "bind":
            self._bearer_device(token, req["device_id"])
        if self.state.now() >= ctx["expires"]:
            raise ApiError(410, "sign-in context expired")
        key = url_b64(body.get("result_key"))
        if key is None or len(key) != 32 or hashlib.sha256(key).hexdigest() != req["result_key_hash"]:
            raise ApiError(400, "result_key does not match result_key_hash")
        signed = std_b64(proof["body"], None)
        if signed != canonical.dumps_bytes(ctx):
            raise ApiError(403, "proof does not cover the issued context")
        sig = std_b64(proof["signature"], 64)
        try:
            if sig is None:
                raise InvalidSignature()
            Ed25519PublicKey.from_public_bytes(base64.b64decode(req["public_key"])).verify(sig, signed)
        except InvalidSignature:
            raise ApiError(403, "proof signature rejected") from None
        if p["purpose"] == "refresh" and (self._refresh_device(req["auth_secret"]) or {}).get("id") != ctx["device"]:
            raise ApiError(401, "refresh token already used")

        if p["new_device"] is not None:
            dev = {"id": ctx["device"], "account": p["account"], "name": p["new_device"]["name"], "kind": "host",
                   "trusted": self.state.sign_in_trusted(), "public_key": req["public_key"],
                   "created": self.state.now()}
            self.state.data["devices"][dev["id"]] = dev
            p["new_device"] = None
        dev = self.state.device(ctx["device"])
        dev["public_key"] = req["public_key"]
        account = self.state.account_of(p["account"])
        tokens = self.state.issue_tokens(dev["id"], remembered=True)
        session = {"token": tokens["token"], "refresh_token": tokens["refresh_token"],
                   "access_expires": tokens["access_expires"],
                   "device": {"id": dev["id"], "name": dev["name"], "kind": dev["kind"], "trusted": dev["trusted"]},
                   "network_id": account["network_id"], "username": account["username"],
                   "remembered": True, "authority_changed": False, **self.state.settings["session_override"]}
        phash = proof_hash(proof)
        p["proof"] = proof
        p["response"] = {"device_id": dev["id"], "proof_hash": phash,
                         "encrypted_result": seal_session(session, key, req["request_id"], phash)}
        self.state.save()
        return self._answer(p)

    def _answer(self, p: dict) -> dict:
        return {**p["response"], **self.state.settings["answer_override"]}

    def _finished(self, body: dict) -> dict:
        p = self._pending_for(body, STATUS_KEYS)
        if p["response"] is None:
            raise ApiError(409, "sign-in not finished")
        if not isinstance(body.get("proof_hash"), str) or body["proof_hash"] != p["response"]["proof_hash"]:
            raise ApiError(403, "proof_hash does not match")
        return p

    def result(self, body: dict) -> dict:
        return self._answer(self._finished(body))

    def ack(self, body: dict) -> dict:
        p = self._finished(body)
        # The answer stays readable for a while after ack: if the ack's reply was lost, the
        # client asks for the result again before acking once more.
        p["acked"] = p["acked"] or self.state.now()
        self.state.save()
        return {}
