"""The JSON API as the client sees it: paths under the base address, bearer tokens,
refusals as a status with {"detail": text}."""

from __future__ import annotations

import json
import re

from .errors import ApiError
from .state import DEFAULT_TITLE, State

DEVICE_NAME_LIMIT = 64
INSTANCE_ID = re.compile(r"[A-Za-z0-9_-]{32}")


def _no_duplicates(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise ValueError(f"duplicate key {k!r}")
        out[k] = v
    return out


def parse_object(body: bytes) -> dict:
    try:
        value = json.loads(body.decode("utf-8"), object_pairs_hook=_no_duplicates)
    except ValueError:
        raise ApiError(400, "invalid JSON body") from None
    if not isinstance(value, dict):
        raise ApiError(400, "a JSON object is expected")
    return value


def text_field(obj: dict, key: str, *, required: bool = True) -> str:
    v = obj.get(key)
    if v is None and not required:
        return ""
    if not isinstance(v, str) or (required and not v):
        raise ApiError(400, f"{key} is required")
    return v


def conversation_title(conv: dict) -> str:
    return conv.get("title", DEFAULT_TITLE)


def device_json(dev: dict) -> dict:
    return {"id": dev["id"], "name": dev["name"], "kind": dev["kind"], "trusted": dev["trusted"]}


class ServiceApi:
    # The other endpoint modules' objects (remembered.Remembered, pairing.Pairings,
    # devices.Directory, conversations.Conversations, relay.Relay) come in from the server, so that
    # this module sits beside them instead of over them.
    def __init__(self, state: State, *, remembered, pairings, directory, conversation_api, relay):
        self.state = state
        self.remembered = remembered
        self.pairings = pairings
        self.directory = directory
        self.conversation_api = conversation_api
        self.relay = relay
        self.routes = {
            ("POST", "api/login"): self.login,
            ("POST", "api/logout"): self.logout,
            ("GET", "api/me"): self.me,
            ("GET", "api/conversations"): self.conversations,
            ("GET", "api/conversations/current"): self.current_conversation,
            ("POST", "api/auth/remembered/login/begin"): lambda b, t, a: self.remembered.begin("login", b, t, a),
            ("POST", "api/auth/remembered/bind/begin"): lambda b, t, a: self.remembered.begin("bind", b, t, a),
            ("POST", "api/auth/remembered/refresh/begin"): lambda b, t, a: self.remembered.begin("refresh", b, t, a),
            ("POST", "api/auth/remembered/finish"): lambda b, t, a: self.remembered.finish(b, t),
            ("POST", "api/auth/remembered/result"): lambda b, t, a: self.remembered.result(b),
            ("POST", "api/auth/remembered/ack"): lambda b, t, a: self.remembered.ack(b),
            ("GET", "api/security/restored-grants"): lambda b, t, a: self.pairings.restored(t),
            ("GET", "api/network/profile"): self.directory.profile,
            ("GET", "api/devices"): self.directory.list,
            ("POST", "api/auto-host/pulse"): self.pulse,
            ("GET", "api/jobs"): self.conversation_api.jobs,
        }
        # Paths with an id in them: (method, pattern, handler(id, body, token)).
        self.patterns = [
            ("POST", re.compile(r"api/security/pairings/([^/]+)"), self.pairings.post),
            ("GET", re.compile(r"api/security/pairings/([^/]+)/result"), lambda i, b, t: self.pairings.result(i, t)),
            ("POST", re.compile(r"api/devices/([^/]+)/lifecycle"), self.directory.lifecycle),
            ("POST", re.compile(r"api/devices/([^/]+)/settings"), self.directory.settings),
            ("GET", re.compile(r"api/conversations/([^/]+)"), self.conversation_api.get),
            ("POST", re.compile(r"api/conversations/([^/]+)/select"), self.conversation_api.select),
            ("POST", re.compile(r"api/conversations/([^/]+)/commands"), self.conversation_api.submit),
            ("GET", re.compile(r"api/hosts/([^/]+)/view"), lambda i, b, t: self.host_view(i, t)),
        ]

    def handle(self, method: str, path: str, body: bytes, token: str, audience: str) -> dict | list:
        route = self.routes.get((method, path))
        if route is None:
            for m, pattern, handler in self.patterns:
                found = pattern.fullmatch(path)
                if found and m == method:
                    obj = parse_object(body) if method == "POST" else {}
                    return handler(found[1], obj, token)
            if any(p == path for _, p in self.routes) or any(pt.fullmatch(path) for _, pt, _ in self.patterns):
                raise ApiError(405, "method not allowed")
            raise ApiError(404, "not found")
        obj = parse_object(body) if method == "POST" else {}
        return route(obj, token, audience)

    def _device(self, token: str) -> dict:
        dev = self.state.token_device(token)
        if dev is None:
            raise ApiError(401, "invalid or expired token")
        return dev

    def _trusted_device(self, token: str) -> dict:
        dev = self._device(token)
        if not dev["trusted"]:
            raise ApiError(403, "device is not approved by the network owner")
        return dev

    # ----- plain sign-in

    def login(self, body: dict, token: str, audience: str) -> dict:
        username, password = body.get("username"), body.get("password")
        name = text_field(body, "device_name")
        if body.get("kind") != "host":
            raise ApiError(400, "kind must be host")
        if len(name) > DEVICE_NAME_LIMIT:
            raise ApiError(400, "device_name is longer than 64 characters")
        account = self.state.check_password(username, password)
        if account is None:
            raise ApiError(401, "invalid username or password")
        dev = self.state.add_device(account["username"], name, "host")
        tokens = self.state.issue_tokens(dev["id"], remembered=False)
        self.state.save()
        return {"token": tokens["token"], "access_expires": tokens["access_expires"],
                "device": device_json(dev), "username": account["username"], "network_id": account["network_id"]}

    def logout(self, body: dict, token: str, audience: str) -> dict:
        dev = self._device(token)
        # Signing out ends the device's session: its refresh token too, not only this access token.
        self.state.revoke_device_tokens(dev["id"])
        self.state.save()
        return {}

    def me(self, body: dict, token: str, audience: str) -> dict:
        dev = self._device(token)
        account = self.state.account_of(dev["account"])
        return {**device_json(dev), "username": account["username"], "network_id": account["network_id"]}

    def current_conversation(self, body: dict, token: str, audience: str) -> dict:
        dev = self._trusted_device(token)
        account = self.state.account_of(dev["account"])
        conv = self.state.data["conversations"][account["conversation_id"]]
        return {"conversation_id": conv["id"], "host_id": conv["host_id"], "thread_title": conversation_title(conv),
                "messages": conv["messages"], "online": conv.get("online", True),
                "codex_connected": conv.get("codex_connected", True), "busy": conv.get("busy", False),
                "selection_revision": account.get("selection_revision", 1)}

    def conversations(self, body: dict, token: str, audience: str) -> dict:
        """The account's conversations (for now only the one its account was made with)."""
        dev = self._trusted_device(token)
        own = [c for c in self.state.data["conversations"].values() if c["account"] == dev["account"]]
        return {"items": [{"id": c["id"], "conversation_id": c["id"], "title": conversation_title(c),
                           "host_id": c["host_id"]} for c in own]}

    # ----- liveness

    def host_view(self, device_id: str, token: str) -> dict:
        """Whether the device's program is up, as far as the relay has seen it, and which build it is."""
        me = self._device(token)
        dev = self.state.device(device_id)
        # Another account's device answers as an unknown id does, so ids of other networks stay hidden.
        if dev is None or dev["account"] != me["account"]:
            raise ApiError(404, "not found")
        live = self.relay.live_session(dev["id"])
        version = live.snapshot.get("app_version") if live is not None else ""
        # The fault hides only liveness, so a monitor that trusts a matching build alone is caught.
        forced_off = bool({"*", dev["id"]} & set(self.state.settings["host_view_offline"]))
        return {"id": dev["id"], "online": live is not None and not forced_off,
                "app_version": version if isinstance(version, str) else ""}

    def pulse(self, body: dict, token: str, audience: str) -> dict:
        dev = self._trusted_device(token)
        if set(body) != {"instance_id", "platform"}:
            raise ApiError(400, "a pulse is exactly {instance_id, platform}")
        if not isinstance(body["instance_id"], str) or not INSTANCE_ID.fullmatch(body["instance_id"]):
            raise ApiError(400, "instance_id is not a 32-character identifier")
        if body["platform"] != "windows":
            raise ApiError(400, "platform must be windows")
        self.state.data["pulses"].append({"time": self.state.now(), "device_id": dev["id"],
                                          "instance_id": body["instance_id"], "platform": "windows"})
        self.state.save()
        # A stand-in never hands execution to this client: the client would have to refuse it.
        return {"protocol": "auto-host-v1", "execution_enabled": False, **self.state.settings["pulse_override"]}
