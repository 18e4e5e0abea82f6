"""The network's device directory: the network profile, the device list, lifecycle actions
guarded by a generation number, and the settings a device gives itself."""

from __future__ import annotations

import re

from .errors import ApiError
from .state import State

IDENTIFIER = re.compile(r"[A-Za-z0-9_-]{1,100}")
ACTIONS = ("block", "unblock", "disconnect", "forget", "restore")
USAGES = ("personal", "shared")
NAME_LIMIT = 64
SETTINGS_KEYS = {"name", "usage", "platform", "form"}


def device_view(state: State, dev: dict) -> dict:
    """A device as the directory lists it; control-API "omit" keys are left out on purpose."""
    account = state.account_of(dev["account"])
    main = dev["kind"] == "main"
    view = {"id": dev["id"], "network_id": dev.get("network_id", account["network_id"]), "name": dev["name"],
            "kind": dev["kind"], "trusted": dev["trusted"], "access_state": dev.get("access_state", "active"),
            "revoked": dev.get("revoked", dev.get("access_state") == "forgotten"), "display_id": display_id(state, dev),
            "online": dev.get("online", main), "usage": dev.get("usage", "personal"),
            "platform": dev.get("platform", "linux" if main else "windows"), "form": dev.get("form", "desktop"),
            "lifecycle_generation": dev.get("lifecycle_generation", 1), "created": dev["created"]}
    for key in dev.get("omit", []):
        view.pop(key, None)
    return view


def display_id(state: State, dev: dict) -> str:
    """A short number people can read out, fixed once given; counted per account."""
    if "display_id" not in dev:
        taken = [int(d["display_id"]) for d in state.data["devices"].values()
                 if d["account"] == dev["account"] and str(d.get("display_id", "")).isdigit()]
        dev["display_id"] = str(max(taken, default=0) + 1)
        state.save()
    return dev["display_id"]


class Directory:
    def __init__(self, state: State):
        self.state = state

    def _bearer(self, token: str) -> dict:
        dev = self.state.token_device(token)
        if dev is None:
            raise ApiError(401, "invalid or expired token")
        return dev

    def profile(self, body: dict, token: str, audience: str) -> dict:
        dev = self._bearer(token)
        account = self.state.account_of(dev["account"])
        return {"id": account["network_id"], "name": account.get("network_name", f"Сеть {account['username']}"),
                "owner": account["username"], "main_device": account["main_device"],
                **self.state.settings["network_override"]}

    def list(self, body: dict, token: str, audience: str) -> list:
        dev = self._bearer(token)
        return [device_view(self.state, d) for d in self.state.data["devices"].values()
                if d["account"] == dev["account"]]

    def _target(self, me: dict, device_id: str) -> dict:
        other = self.state.device(device_id) if IDENTIFIER.fullmatch(device_id) else None
        if other is None or other["account"] != me["account"]:
            raise ApiError(404, "no such device in this network")
        return other

    def lifecycle(self, device_id: str, body: dict, token: str) -> dict:
        me = self._bearer(token)
        target = self._target(me, device_id)
        if not me["trusted"]:
            raise ApiError(403, "device is not approved by the network owner")
        if target["id"] == me["id"]:
            raise ApiError(403, "a device signs itself out instead")
        if target["kind"] == "main":
            raise ApiError(403, "the main device is managed on the main device")
        if set(body) != {"action", "expected_generation"}:
            raise ApiError(400, "body must be {action, expected_generation}")
        action, expected = body["action"], body["expected_generation"]
        if action not in ACTIONS:
            raise ApiError(400, f"action must be one of {', '.join(ACTIONS)}")
        if not isinstance(expected, int) or isinstance(expected, bool):
            raise ApiError(400, "expected_generation must be an integer")
        current = target.get("lifecycle_generation", 1)
        if expected != current:
            raise ApiError(409, f"device changed meanwhile: generation is {current}, not {expected}")
        state = target.get("access_state", "active")
        if action == "block":
            if state == "blocked":
                raise ApiError(409, "device is already blocked")
            target["access_state"] = "blocked"
        elif action == "unblock":
            if state != "blocked":
                raise ApiError(409, "device is not blocked")
            target["access_state"] = "active"
        elif action == "forget":
            if state == "forgotten":
                raise ApiError(409, "device is already forgotten")
            target["access_state"] = "forgotten"
            target.pop("revoked", None)
        elif action == "restore":
            if state != "forgotten":
                raise ApiError(409, "device is not forgotten")
            target["access_state"] = "active"
            target.pop("revoked", None)
        if action in ("block", "forget", "disconnect"):
            self.state.revoke_device_tokens(target["id"])
            target["online"] = False
        target["lifecycle_generation"] = current + 1
        self.state.save()
        return {"device": device_view(self.state, target)}

    def settings(self, device_id: str, body: dict, token: str) -> dict:
        me = self._bearer(token)
        target = self._target(me, device_id)
        if target["id"] != me["id"]:
            raise ApiError(403, "a device changes only its own settings")
        if set(body) != SETTINGS_KEYS:
            raise ApiError(400, f"body must be {{{', '.join(sorted(SETTINGS_KEYS))}}}")
        name, usage = body["name"], body["usage"]
        if not isinstance(name, str) or not name.strip() or len(name) > NAME_LIMIT:
            raise ApiError(400, "name must be 1 to 64 characters")
        if usage not in USAGES:
            raise ApiError(400, "usage must be personal or shared")
        if body["platform"] != "windows" or body["form"] != "desktop":
            raise ApiError(400, "this client is platform windows, form desktop")
        target.update(name=name, usage=usage, platform="windows", form="desktop")
        self.state.save()
        return {"device": device_view(self.state, target)}


def update_device(state: State, data: dict) -> dict:
    """Control API: set stored fields and choose fields the directory leaves out."""
    dev = state.device(data.get("device_id")) if isinstance(data.get("device_id"), str) else None
    if dev is None:
        raise KeyError(f"no device {data.get('device_id')!r}")
    changes = data.get("set") or {}
    omit = data.get("omit")
    if not isinstance(changes, dict) or (omit is not None and not (
            isinstance(omit, list) and all(isinstance(k, str) for k in omit))):
        raise ValueError("set is a JSON object, omit a list of keys")
    fixed = {"id", "account", "kind", "created"} & set(changes)
    if fixed:
        raise ValueError(f"cannot change {sorted(fixed)}")
    dev.update(changes)
    if omit is not None:
        dev["omit"] = omit
    if data.get("bump_generation"):
        dev["lifecycle_generation"] = dev.get("lifecycle_generation", 1) + 1
    if state.barred(dev):
        state.revoke_device_tokens(dev["id"])
    state.save()
    return {"device": dict(dev), "view": device_view(state, dev)}
