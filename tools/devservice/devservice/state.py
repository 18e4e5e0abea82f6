"""What the service remembers: accounts, devices, tokens and sign-ins in progress.

Kept in memory; with a state file every change is written through (atomically), so a
stand-in restarted on the same file carries on where it stopped.
"""

from __future__ import annotations

import copy
import hmac
import json
import math
import os
import secrets
import time
from pathlib import Path

SETTINGS_DEFAULTS = {"access_ttl": 3600, "audience": "", "context_ttl": 60, "result_retention": 600,
                     "context_skew": 0, "context_override": {}, "session_override": {}, "answer_override": {},
                     "network_override": {}, "pairing_auto_answer": False,
                     "relay_challenge": "auto", "relay_fault": "", "relay_override": {}, "relay_idle": 65,
                     "pulse_override": {}, "require_security": False, "agent_reply_seconds": 0,
                     "auto_approve": False, "host_view_offline": []}
# Overrides make the service misbehave on purpose, so that the client's checks can be seen to refuse.
OVERRIDES = ("context_override", "session_override", "answer_override", "network_override", "relay_override",
             "pulse_override")
# Text settings and the values they may take (None: any text). relay_fault makes the relay's
# challenge or ready frame wrong on purpose ("version" is one a device must still sign), or
# withholds every answer after the hello ("stall_after_hello").
CHOICES = {"audience": None, "relay_challenge": ("auto", "always", "never"),
           "relay_fault": ("", "wrong_audience", "other_device", "other_network", "other_public_key", "bad_hash",
                           "wrong_purpose", "wrong_kind", "expired", "not_yet_valid", "too_long", "version",
                           "ready_other_device", "unknown_first_frame", "stall_after_hello")}
FLAGS = ("pairing_auto_answer", "require_security", "auto_approve")
# Settings that take any number of at least 0, fractions too.
SECONDS = ("agent_reply_seconds",)
# Settings that take a list of device ids ("*" for every device).
DEVICE_LISTS = ("host_view_offline",)
DEFAULT_TITLE = "Общий разговор"
# A device in one of these lifecycle states has no working session and cannot start one.
BARRED = ("blocked", "forgotten")


def checked_settings(changes: dict) -> dict:
    """The changes as they are stored; ValueError for an unknown setting or a value it cannot take."""
    unknown = set(changes) - set(SETTINGS_DEFAULTS)
    if unknown:
        raise ValueError(f"unknown settings: {sorted(unknown)}")
    out = {}
    for k, v in changes.items():
        if k in OVERRIDES:
            if not isinstance(v, dict):
                raise ValueError(f"{k} is a JSON object")
            out[k] = v
        elif k in FLAGS:
            if not isinstance(v, bool):
                raise ValueError(f"{k} is true or false")
            out[k] = v
        elif k in CHOICES:
            if CHOICES[k] is not None and v not in CHOICES[k]:
                raise ValueError(f"{k} is one of {list(CHOICES[k])}")
            out[k] = str(v)
        elif k in DEVICE_LISTS:
            if not isinstance(v, list) or not all(isinstance(i, str) for i in v):
                raise ValueError(f"{k} is a list of device ids")
            out[k] = list(v)
        elif k in SECONDS:
            if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or v < 0:
                raise ValueError(f"{k} is a number of seconds, at least 0")
            out[k] = v
        else:
            out[k] = int(v)
    return out


def new_id(prefix: str) -> str:
    return f"{prefix}-{secrets.token_hex(8)}"


def same_secret(a: str, b: str) -> bool:
    return hmac.compare_digest(a.encode(), b.encode())


class State:
    def __init__(self, path: Path | None = None, *, access_ttl: int = 3600, clock=time.time, new_network=None,
                 settings: dict | None = None):
        self.path = path
        self.clock = clock
        # Settings given at start: they replace what a state file holds, and reset returns to them.
        self.start_settings = checked_settings(settings or {})
        # new_network(state, network_id) runs when an account is made, before it is saved: the
        # server passes the owner module's key maker, so the main device has its keys from the
        # start while this module, at the bottom, knows nothing of keys.
        self.new_network = new_network
        self._fresh(access_ttl)
        if path is not None and path.exists():
            self.data = json.loads(path.read_text())
            for k, v in self._empty(access_ttl).items():
                self.data.setdefault(k, v)
            for k, v in SETTINGS_DEFAULTS.items():
                self.data["settings"].setdefault(k, copy.deepcopy(v))
            self.data["settings"].update(copy.deepcopy(self.start_settings))

    def _empty(self, access_ttl: int) -> dict:
        return {"accounts": {}, "devices": {}, "tokens": {}, "refresh_tokens": {}, "remembered": {},
                "conversations": {}, "jobs": {}, "agent_replies": [], "pulses": [], "owners": {}, "pairings": {},
                "issued": {}, "restored": {},
                "settings": {**copy.deepcopy(SETTINGS_DEFAULTS), **copy.deepcopy(self.start_settings),
                             "access_ttl": access_ttl}}

    def _fresh(self, access_ttl: int) -> None:
        self.data = self._empty(access_ttl)

    def reset(self) -> None:
        self._fresh(self.settings.get("access_ttl", SETTINGS_DEFAULTS["access_ttl"]))
        self.save()

    def now(self) -> int:
        return int(self.clock())

    def save(self) -> None:
        if self.path is None:
            return
        tmp = self.path.with_name(self.path.name + ".tmp")
        tmp.write_text(json.dumps(self.data, ensure_ascii=False, indent=1))
        os.replace(tmp, self.path)

    # ----- settings

    @property
    def settings(self) -> dict:
        return self.data["settings"]

    def update_settings(self, changes: dict) -> dict:
        self.settings.update(checked_settings(changes))
        self.save()
        return dict(self.settings)

    def sign_in_trusted(self) -> bool:
        """Whether a device a sign-in makes starts trusted: auto_approve plays an owner who
        approves every new device at once."""
        return bool(self.settings["auto_approve"])

    # ----- accounts and devices

    def create_account(self, username, password) -> dict:
        if not isinstance(username, str) or not isinstance(password, str) or not username or not password:
            raise ValueError("username and password are needed")
        if username in self.data["accounts"]:
            raise ValueError(f"account {username!r} exists")
        network = new_id("network")
        main = self._add_device(username, "Главное устройство", "main", trusted=True)
        conversation = secrets.token_hex(16)
        self.data["accounts"][username] = {"username": username, "password": password, "network_id": network,
                                           "main_device": main["id"], "conversation_id": conversation}
        self.data["conversations"][conversation] = {"id": conversation, "account": username,
                                                    "host_id": main["id"], "messages": [],
                                                    "title": DEFAULT_TITLE, "selected_id": new_id("project"),
                                                    "thread_id": new_id("thread")}
        if self.new_network is not None:
            self.new_network(self, network)
        self.save()
        return self.account_json(username)

    def account_json(self, username: str) -> dict:
        a = self.data["accounts"][username]
        return {"username": username, "network_id": a["network_id"], "main_device": a["main_device"],
                "conversation_id": a["conversation_id"]}

    def list_accounts(self) -> list[dict]:
        return [self.account_json(u) for u in self.data["accounts"]]

    def check_password(self, username, password) -> dict | None:
        a = self.data["accounts"].get(username) if isinstance(username, str) else None
        if a is None or not isinstance(password, str) or not same_secret(a["password"], password):
            return None
        return a

    def _add_device(self, account: str, name: str, kind: str, trusted: bool = False,
                    public_key: str = "") -> dict:
        dev = {"id": new_id("dev"), "account": account, "name": name, "kind": kind, "trusted": trusted,
               "public_key": public_key, "created": self.now()}
        self.data["devices"][dev["id"]] = dev
        return dev

    def add_device(self, account: str, name: str, kind: str = "host", public_key: str = "") -> dict:
        """A device made by a sign-in."""
        dev = self._add_device(account, name, kind, trusted=self.sign_in_trusted(), public_key=public_key)
        self.save()
        return dev

    def device(self, device_id: str) -> dict | None:
        return self.data["devices"].get(device_id)

    def list_devices(self) -> list[dict]:
        return [copy.deepcopy(d) for d in self.data["devices"].values()]

    def set_trusted(self, device_id: str, trusted: bool = True) -> dict:
        dev = self.data["devices"].get(device_id)
        if dev is None:
            raise KeyError(f"no device {device_id!r}")
        dev["trusted"] = trusted
        self.save()
        return copy.deepcopy(dev)

    def account_of(self, username: str) -> dict:
        return self.data["accounts"][username]

    # ----- tokens

    def issue_tokens(self, device_id: str, remembered: bool) -> dict:
        """A new access token (and a refresh token for remembered sessions); the device's older ones end."""
        self.revoke_device_tokens(device_id)
        now = self.now()
        tok = {"token": secrets.token_urlsafe(32), "device_id": device_id,
               "expires": now + int(self.settings["access_ttl"])}
        self.data["tokens"][tok["token"]] = tok
        out = {"token": tok["token"], "access_expires": tok["expires"]}
        if remembered:
            rt = secrets.token_urlsafe(48)
            self.data["refresh_tokens"][rt] = {"device_id": device_id, "issued": now}
            out["refresh_token"] = rt
        return out

    def revoke_device_tokens(self, device_id: str) -> None:
        for table in ("tokens", "refresh_tokens"):
            for k in [k for k, v in self.data[table].items() if v["device_id"] == device_id]:
                del self.data[table][k]

    def token_device(self, token: str) -> dict | None:
        t = self.data["tokens"].get(token) if token else None
        if t is None or t["expires"] <= self.now():
            return None
        dev = self.data["devices"].get(t["device_id"])
        return None if dev is None or self.barred(dev) else dev

    @staticmethod
    def barred(dev: dict) -> bool:
        return dev.get("access_state", "active") in BARRED

    def revoke_token(self, token: str) -> None:
        self.data["tokens"].pop(token, None)
        self.save()
