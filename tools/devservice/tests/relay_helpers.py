"""A device's side of the relay, written from the protocol, for driving the stand-in's relay."""

import asyncio
import hashlib
import json
import time

import aiohttp

from svc_helpers import PASSWORD, Device, call

MAX = 350_000

# The snapshot a Win7 client of build 11 sends once ready.
SNAPSHOT = {
    "type": "snapshot", "app_version": "win7-control-0.8.1+11", "codex_connected": False, "busy": False,
    "selected_id": "win7-native-v1", "thread_title": "Windows7 · состояние устройства",
    "projects": [{"id": "win7-native-v1", "name": "Windows7 · управление", "youtube_open": False,
                  "desktop_signed": True, "desktop_permissions": {"media": True}, "file_dispatch": True,
                  "pairing_ready": False}],
    "messages": [{"role": "assistant", "text": "Нативный клиент Windows7 подключён. Локального AI нет. "
                  "Разрешаемые действия: диагностика и YouTube по локальным разрешениям."}],
    "phase": "Win7 подключён; используется общий AI сети", "full_access": False, "project_selection": False,
    "file_transfer": False, "dictation": False,
}


class Dev:
    """A trusted device of alice: signed in with a bound key (keyed) or by plain login."""

    def __init__(self, svc, account, keyed=True):
        self.svc, self.account = svc, account
        self.device = Device(svc.port)
        if keyed:
            _, session = self.device.sign_in("login", {"username": "alice", "password": PASSWORD})
            self.token, self.id = session["token"], session["device"]["id"]
        else:
            a = call(svc.port, "POST", "api/login", body={"username": "alice", "password": PASSWORD,
                                                          "device_name": "Win7", "kind": "host"}).json()
            self.token, self.id = a["token"], a["device"]["id"]
        svc.approve(self.id)

    def bridge_refusal(self, ctx, base):
        """The device's own checks of a challenge, written from the protocol: "" when it would sign."""
        now = int(time.time())
        checks = {
            "kind": ctx.get("kind") == "remembered-session", "purpose": ctx.get("purpose") == "bridge",
            "audience": ctx.get("audience") == base, "device": ctx.get("device") == self.id,
            "network": ctx.get("network") == self.account["network_id"],
            "public_key": ctx.get("public_key") == self.device.public_key,
            "hash": ctx.get("result_key_hash") == hashlib.sha256(self.token.encode()).hexdigest(),
            "time": ctx["issued"] <= now < ctx["expires"] and ctx["expires"] - ctx["issued"] <= 60,
        }
        return ",".join(k for k, ok in checks.items() if not ok)


def relay_url(base):
    return base.replace("https://", "wss://").replace("http://", "ws://") + "bridge"


async def send(ws, frame):
    await ws.send_str(json.dumps(frame, ensure_ascii=False) + "\n")


async def receive(ws, timeout=5):
    msg = await ws.receive(timeout=timeout)
    assert msg.type == aiohttp.WSMsgType.TEXT, (msg.type, msg.data, msg.extra)
    return json.loads(msg.data)


async def closed(ws, timeout=5):
    """The close code once the relay has closed the connection (frames before it are skipped)."""
    while True:
        msg = await ws.receive(timeout=timeout)
        if msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.CLOSING):
            return ws.close_code


def run(scenario, base, ssl_context=None):
    """Runs scenario(ws) on a fresh relay connection, closed on every path."""
    async def main():
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(relay_url(base), max_msg_size=2 * MAX, ssl=ssl_context,
                                       autoping=True) as ws:
                return await scenario(ws)
    return asyncio.run(main())


def signed(device, ctx):
    return {"type": "remembered_proof", "proof": device.sign(ctx)}


async def handshake(ws, dev):
    """hello, the challenge signed as received, and the ready frame."""
    await send(ws, {"token": dev.token})
    first = await receive(ws)
    if first.get("type") == "remembered_challenge":
        await send(ws, signed(dev.device, first["context"]))
        return first["context"], await receive(ws)
    return None, first


def job_state(job_id, state, detail, **more):
    return {"type": "job_state", "job_id": job_id, "state": state, "detail": detail, **more}
