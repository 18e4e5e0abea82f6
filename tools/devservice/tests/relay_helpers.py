"""A device's side of the relay, written from the protocol, for driving the stand-in's relay."""

import asyncio
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import time
from urllib.parse import urlsplit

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
            _, self.session = self.device.sign_in("login", {"username": "alice", "password": PASSWORD})
            self.token, self.id = self.session["token"], self.session["device"]["id"]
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


def first_frame(data):
    """(opcode, payload, the bytes after it) of the whole frame at the start of `data`, None while it is
    incomplete; the frame is unmasked and final, as a server sends it."""
    if len(data) < 2:
        return None
    n, head = data[1] & 0x7F, 2
    if n >= 126:
        head += 2 if n == 126 else 8
        if len(data) < head:
            return None
        n = int.from_bytes(data[2:head], "big")
    if len(data) < head + n:
        return None
    assert data[0] & 0x80 and not data[1] & 0x80, data[:2]
    return data[0] & 0x0F, data[head:head + n], data[head + n:]


def split_frames(data):
    """([(opcode, payload)] of the whole frames at the start of `data`, the bytes after them)."""
    frames = []
    while (found := first_frame(data)) is not None:
        opcode, payload, data = found
        frames.append((opcode, payload))
    return frames, data


class RawPeer:
    """A device's end of the relay on a bare blocking socket, for what aiohttp's client hides: the
    bytes of a frame that stops short, and how the connection ended. TLS runs over memory buffers, so
    that a TCP reset is seen as such and not as the end of the TLS stream."""

    def __init__(self, base, ssl_context=None, timeout=5):
        url = urlsplit(base)
        self.sock = socket.create_connection(("127.0.0.1", url.port), timeout=timeout)
        self.tls = None
        if ssl_context is not None:
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = ssl_context.wrap_bio(self.incoming, self.outgoing, server_hostname=url.hostname)
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self._flush()
                    self.incoming.write(self._tcp())
            self._flush()
        key = base64.b64encode(os.urandom(16)).decode()
        self._write((f"GET {url.path}bridge HTTP/1.1\r\nHost: {url.netloc}\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def _tcp(self, size=65536):
        data = self.sock.recv(size)  # a reset raises ConnectionResetError
        if not data:
            raise EOFError("orderly end of the connection")
        return data

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _write(self, data):
        if self.tls is None:
            self.sock.sendall(data)
        else:
            self.tls.write(data)
            self._flush()

    def _recv(self, size=65536):
        if self.tls is None:
            return self._tcp(size)
        while True:
            try:
                return self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.incoming.write(self._tcp(size))

    def send(self, frame):
        """A text frame, masked as a client must."""
        payload = (json.dumps(frame, ensure_ascii=False) + "\n").encode()
        n = len(payload)
        length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        mask = os.urandom(4)
        self._write(b"\x81" + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive(self):
        """The next whole text frame, parsed."""
        while (found := first_frame(self.buffer)) is None:
            self.buffer += self._recv()
        opcode, payload, self.buffer = found
        assert opcode == 0x1, opcode
        return json.loads(payload)

    def handshake(self, dev):
        """hello, the challenge signed as received, and the ready frame."""
        self.send({"token": dev.token})
        first = self.receive()
        if first.get("type") == "remembered_challenge":
            self.send(signed(dev.device, first["context"]))
            return self.receive()
        return first

    def rest(self, pause=0.0):
        """(every byte still to come, how the connection ended: "reset", "eof" or "close_notify");
        with a pause after each read of at most 4 KiB, a device that reads slowly."""
        out, self.buffer = self.buffer, b""
        while True:
            try:
                out += self._recv(4096 if pause else 65536)
                time.sleep(pause)
            except ConnectionResetError:
                return out, "reset"
            except EOFError:
                return out, "eof"
            except ssl.SSLZeroReturnError:
                return out, "close_notify"

    def close(self):
        self.sock.close()
