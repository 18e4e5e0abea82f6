"""Pairing through the service: the device posts its request packet for a pairing id, the
main device answers when the test says so (or at once with automatic answers), and the
device reads the answer back. Restored grants are the owner's current answers for a device.
"""

from __future__ import annotations

import base64
import json
import os
import secrets

from .errors import ApiError
from .owner import FAULTS, Owners, check_fault, check_request, grant_options
from .state import State

LINK_TTL = 600
# Rebuilt each time it is served, so that its not-before is ahead of whoever reads it.
SERVED_FRESH = {"not_yet_valid"}


class Pairings:
    def __init__(self, state: State):
        self.state = state
        self.owners = Owners(state)

    @property
    def table(self) -> dict:
        return self.state.data["pairings"]

    def _bearer(self, token: str) -> dict:
        dev = self.state.token_device(token)
        if dev is None:
            raise ApiError(401, "invalid or expired token")
        return dev

    def _pairing(self, pid: str) -> dict:
        p = self.table.get(pid)
        if p is None:
            raise ApiError(404, "unknown pairing")
        return p

    @staticmethod
    def phase(p: dict) -> str:
        if p["answer"] is not None:
            return "complete"
        return "requested" if p["request"] is not None else "pending"

    # ----- the service's side

    def post(self, pid: str, body: dict, token: str) -> dict:
        dev = self._bearer(token)
        p = self._pairing(pid)
        if self.state.account_of(dev["account"])["network_id"] != p["network"]:
            raise ApiError(403, "pairing belongs to another network")
        if set(body) != {"target", "packet"}:
            raise ApiError(400, "body must be {target, packet}")
        if body["target"] != p["target"]:
            raise ApiError(400, "target is not the pairing's main device")
        if p["request"] is not None:
            # The client sends the very same packet on every retry; anything else is someone else.
            if body["packet"] == p["request"] and dev["id"] == p["device"]:
                return {"phase": self.phase(p)}
            raise ApiError(409, "pairing already used by another request")
        if self.state.now() >= p["expires"]:
            raise ApiError(410, "pairing link expired before a request arrived")
        if not dev["public_key"]:
            raise ApiError(403, "device has no bound key; sign in with the remembered sign-in first")
        expect = {"version": 1, "kind": "pair-request", "invitation": pid, "network": p["network"],
                  "target": p["target"], "peer": dev["id"], "public_key": dev["public_key"]}
        req, status, refusal = check_request(body["packet"], base64.b64decode(p["secret"]), expect)
        if req is None:
            p["refusal"] = refusal
            self.state.save()
            raise ApiError(status, refusal)
        p.update(request=body["packet"], device=dev["id"], device_key=dev["public_key"], refusal="")
        auto = p["auto_answer"] if p["auto_answer"] is not None else self.state.settings["pairing_auto_answer"]
        if auto:
            self._answer(p, p["fault"], p["grant"])
        self.state.save()
        return {"phase": self.phase(p)}

    def result(self, pid: str, token: str) -> dict:
        dev = self._bearer(token)
        p = self._pairing(pid)
        if p["device"] is not None and p["device"] != dev["id"]:
            raise ApiError(403, "pairing belongs to another device")
        if p["answer"] is None:
            return {"phase": self.phase(p)}
        if p["answer"]["fault"] in SERVED_FRESH:
            self._answer(p, p["answer"]["fault"], p["answer"]["options"])
        return {"phase": "complete", "packet": p["answer"]["packet"]}

    def restored(self, token: str) -> dict:
        dev = self._bearer(token)
        chosen = self.state.data["restored"].get(dev["id"])
        if chosen is not None:
            return {"items": chosen}
        latest = self.state.data["issued"].get(dev["id"])
        return {"items": [latest["packet"]] if latest else []}

    # ----- the main device's side

    def _answer(self, p: dict, fault: str, options: dict) -> None:
        owner = self.owners.of_network(p["network"])
        opts = dict(options)
        if "revision" not in opts:
            latest = self.state.data["issued"].get(p["device"])
            opts["revision"] = latest["revision"] + 1 if latest else 1
        resp = self.owners.response(owner, p["device"], p["device_key"], opts, fault, self.state.now())
        pkt = Owners.answer_packet(base64.b64decode(p["secret"]), resp, fault)
        p["answer"] = {"fault": fault, "options": opts, "packet": pkt, "response": resp,
                       "answered": self.state.now()}
        if not fault:
            self._issue(p["device"], resp, pkt, p["secret"])

    def _issue(self, device_id: str, resp: dict, pkt: dict, secret: str) -> None:
        grant = json.loads(base64.b64decode(resp["grant"]["body"]))
        self.state.data["issued"][device_id] = {"response": resp, "packet": pkt, "secret": secret,
                                                "revision": grant["revision"], "grant": grant}

    # ----- control calls

    def make_link(self, data: dict) -> dict:
        owner = self.owners.find(data)
        now = self.state.now()
        expires = data.get("expires", now + int(data.get("expires_in", LINK_TTL)))
        if not isinstance(expires, int) or isinstance(expires, bool):
            raise ValueError("expires is an integer")
        override = data.get("override") or {}
        if not isinstance(override, dict):
            raise ValueError("override is a JSON object")
        auto = data.get("auto_answer")
        if auto is not None and not isinstance(auto, bool):
            raise ValueError("auto_answer is true, false or null")
        pid = "pair-" + secrets.token_hex(12)
        secret = os.urandom(32)
        link, table = self.owners.link(owner, pid, secret, expires, override)
        self.table[pid] = {"id": pid, "network": owner["network"], "target": owner["target"],
                           "secret": base64.b64encode(secret).decode(), "expires": expires, "created": now,
                           "link": link, "auto_answer": auto, "fault": check_fault(data.get("fault")),
                           "grant": grant_options(data.get("grant")), "request": None, "device": None,
                           "device_key": None, "refusal": "", "answer": None}
        self.state.save()
        return {**self.view(self.table[pid]), "table": table, **self.owners.describe(owner)}

    def view(self, p: dict) -> dict:
        a = p["answer"]
        return {"pairing_id": p["id"], "network_id": p["network"], "target": p["target"], "link": p["link"],
                "secret": p["secret"], "expires": p["expires"], "phase": self.phase(p), "device_id": p["device"],
                "request": p["request"], "refusal": p["refusal"], "auto_answer": p["auto_answer"],
                "answer": None if a is None else {"fault": a["fault"], "packet": a["packet"],
                                                  "response": a["response"]}}

    def list(self) -> list[dict]:
        return [self.view(p) for p in self.table.values()]

    def answer(self, data: dict) -> dict:
        pid = data.get("pairing_id")
        if pid is None:
            waiting = [p for p in self.table.values() if p["request"] is not None and p["answer"] is None]
            if len(waiting) != 1:
                raise ValueError(f"{len(waiting)} pairings wait for an answer: name one with pairing_id")
            p = waiting[0]
        else:
            p = self.table.get(pid)
            if p is None:
                raise KeyError(f"no pairing {pid!r}")
        if p["request"] is None:
            raise ValueError("no accepted pairing request has arrived for this pairing yet")
        # Answering again replaces the answer: a test can follow a faulty answer with a good one.
        options = grant_options(data["grant"]) if "grant" in data else p["grant"]
        self._answer(p, check_fault(data.get("fault")), options)
        self.state.save()
        return self.view(p)

    def set_restored(self, data: dict) -> dict:
        dev = self.state.device(data.get("device_id")) if isinstance(data.get("device_id"), str) else None
        if dev is None:
            raise KeyError(f"no device {data.get('device_id')!r}")
        if "items" not in data:
            raise ValueError("items is a list of {revision, fault, grant}, or null for the issued grant")
        if data["items"] is None:
            self.state.data["restored"].pop(dev["id"], None)
            self.state.save()
            return {"device_id": dev["id"], "items": None}
        if not isinstance(data["items"], list):
            raise ValueError("items is a list")
        owner = self.owners.of_network(self.state.account_of(dev["account"])["network_id"])
        made, responses = [], []
        for item in data["items"]:
            pkt, resp = self._restored_item(owner, dev, item)
            made.append(pkt)
            responses.append(resp)
        self.state.data["restored"][dev["id"]] = made
        self.state.save()
        return {"device_id": dev["id"], "items": made, "responses": responses}

    def _restored_item(self, owner: dict, dev: dict, item) -> tuple[dict, dict]:
        if not isinstance(item, dict) or set(item) - {"revision", "fault", "grant"}:
            raise ValueError("an item is {revision, fault, grant}")
        fault = check_fault(item.get("fault"))
        latest = self.state.data["issued"].get(dev["id"])
        base = latest["revision"] if latest else 1
        rev = item.get("revision", "same")
        if rev in ("same", "lower", "higher"):
            revision = {"same": base, "lower": base - 1, "higher": base + 1}[rev]
            if revision < 0:
                raise ValueError("there is no lower revision than 0")
        elif isinstance(rev, int) and not isinstance(rev, bool) and rev >= 0:
            revision = rev
        else:
            raise ValueError("revision is same, lower, higher or a number")
        if rev == "same" and latest and not fault and "grant" not in item:
            return latest["packet"], latest["response"]  # byte for byte what the device holds
        options = {}
        if latest:
            g = latest["grant"]
            options = {k: g[k] for k in ("id", "not_before", "expires", "actions", "resources")}
        options.update(grant_options(item.get("grant")))
        options["revision"] = revision
        secret = base64.b64decode(latest["secret"]) if latest else os.urandom(32)
        resp = self.owners.response(owner, dev["id"], dev["public_key"], options, fault, self.state.now())
        pkt = Owners.answer_packet(secret, resp, fault)
        if rev == "higher" and not fault:
            # The new revision is now the owner's current grant for the device.
            self._issue(dev["id"], resp, pkt, base64.b64encode(secret).decode())
        return pkt, resp

    def sign_grant(self, data: dict) -> dict:
        dev = self.state.device(data.get("device_id")) if isinstance(data.get("device_id"), str) else None
        if dev is None:
            raise KeyError(f"no device {data.get('device_id')!r}")
        owner = self.owners.of_network(data["network_id"] if isinstance(data.get("network_id"), str)
                                       else self.state.account_of(dev["account"])["network_id"])
        subject_key = data.get("subject_key", dev["public_key"])
        if not isinstance(subject_key, str):
            raise ValueError("subject_key is a text")
        fields = self.owners.grant_fields(owner, dev["id"], subject_key, grant_options(data.get("grant")),
                                          self.state.now())
        signed = self.owners.sign(owner, fields, other_signer=bool(data.get("other_signer", False)))
        return {"grant": signed, "fields": fields}


__all__ = ["FAULTS", "Pairings"]
