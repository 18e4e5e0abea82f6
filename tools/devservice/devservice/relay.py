"""The relay: one WebSocket session per device at <base>bridge. Hello with the session token, an
optional challenge the device signs with its bound key, ready, then the device's snapshot, pings and
job states while the control API sends command frames (status, YouTube, and desktop commands the
owner's main device signs). Every frame either way is recorded."""

from __future__ import annotations

import asyncio
import base64
import fcntl
import hashlib
import json
import re
import secrets
import socket
import struct
import termios
import time
from typing import NoReturn

from aiohttp import WSMsgType, web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from . import canonical
from .encoding import std_b64
from .state import State, new_id

MAX_MESSAGE = 350_000
WRITE_LIMIT = 10
LOGGED_TEXT_LIMIT = 64 * 1024
JOB_STATES = ("accepted", "completed", "failed", "unknown")
FINAL_STATES = ("completed", "failed", "unknown")
JOB_STATE_KEYS = {"type", "job_id", "state", "detail", "response_kind"}
PROJECT_ID = "win7-native-v1"
STATUS_TEXT = '{"action":"status"}'
YOUTUBE_LIFETIME = 60  # the longest window a device accepts
CUT_REASON = "cut by control"
# What a cut mid-frame leaves the device: the header of a 200-byte text frame and the first 50 bytes of
# a command's text, so that its reader holds an incomplete frame when the connection is reset.
CUT_ANNOUNCED, CUT_SENT = 200, 50
CUT_TEXT = json.dumps({"type": "command", "job_id": "job-cut", "text": STATUS_TEXT, "command_id": "cmd-cut",
                       "sender_id": "dev-cut", "project_id": PROJECT_ID, "action": "run"})
PARTIAL_FRAME = bytes([0x81, 126]) + CUT_ANNOUNCED.to_bytes(2, "big") + CUT_TEXT.encode()[:CUT_SENT]
DELIVERY_LIMIT = 2  # seconds a cut waits for what was written to reach the device


def youtube_text(data: dict) -> str:
    """The JSON text of a YouTube request, compact, keys in the order the main device writes them."""
    issued = int(data["issued_at"]) if data.get("issued_at") is not None else int(time.time())
    expires = int(data["expires_at"]) if data.get("expires_at") is not None else issued + YOUTUBE_LIFETIME
    request = {"action": "youtube.open"}
    for key in ("video_id", "query"):
        if data.get(key) is not None:
            request[key] = str(data[key])
    request.update({"issued_at": issued, "expires_at": expires})
    return json.dumps(request, ensure_ascii=False, separators=(",", ":"))


SNAPSHOT_FIXED = {
    "type": "snapshot", "codex_connected": False, "busy": False,
    "selected_id": PROJECT_ID, "thread_title": "Windows7 · состояние устройства",
    "messages": [{"role": "assistant", "text": "Нативный клиент Windows7 подключён. Локального AI нет. "
                  "Разрешаемые действия: диагностика и YouTube по локальным разрешениям."}],
    "phase": "Win7 подключён; используется общий AI сети", "full_access": False, "project_selection": False,
    "file_transfer": False, "dictation": False,
}
# Every build reports its own number after the "+"; [0-9] and not \d, which takes other scripts' digits too.
APP_VERSION = re.compile(r"win7-control-0\.8\.1\+[1-9][0-9]*")
PROJECT_KEYS = {"id", "name", "youtube_open", "desktop_signed", "desktop_permissions", "file_dispatch",
                "pairing_ready"}


def token_hash(token: str) -> str:
    return hashlib.sha256(token.encode()).hexdigest()


def snapshot_problems(snap: dict) -> list[str]:
    """What a snapshot gets wrong against the fixed frame a device sends."""
    out = [f"{k}: {snap.get(k)!r}" for k, v in SNAPSHOT_FIXED.items() if snap.get(k) != v]
    version = snap.get("app_version")
    if not (isinstance(version, str) and APP_VERSION.fullmatch(version)):
        out.append(f"app_version: {version!r}")
    extra = set(snap) - set(SNAPSHOT_FIXED) - {"app_version", "projects"}
    if extra:
        out.append(f"unexpected keys: {sorted(extra)}")
    projects = snap.get("projects")
    if not (isinstance(projects, list) and len(projects) == 1 and isinstance(projects[0], dict)):
        return out + ["projects must be a list of one table"]
    p = projects[0]
    if set(p) != PROJECT_KEYS:
        out.append(f"project keys: {sorted(p)}")
    if p.get("id") != PROJECT_ID or p.get("name") != "Windows7 · управление" or p.get("desktop_signed") is not True:
        out.append("project id, name or desktop_signed")
    for k in ("youtube_open", "file_dispatch", "pairing_ready"):
        if k in p and not isinstance(p[k], bool):
            out.append(f"project {k} is not true or false")
    if "desktop_permissions" in p and not isinstance(p["desktop_permissions"], dict):
        out.append("project desktop_permissions is not a table")
    return out


def job_state_problems(frame: dict, known: bool) -> list[str]:
    out = []
    if set(frame) - JOB_STATE_KEYS:
        out.append(f"unexpected keys: {sorted(set(frame) - JOB_STATE_KEYS)}")
    if not known:
        out.append("unknown job_id")
    if frame.get("state") not in JOB_STATES:
        out.append(f"state {frame.get('state')!r}")
    if not isinstance(frame.get("detail"), str):
        out.append("detail is not a text")
    if "response_kind" in frame and frame["response_kind"] != "win7-file-v1":
        out.append(f"response_kind {frame['response_kind']!r}")
    return out


def parse_detail(detail) -> tuple[object, bool]:
    """(the detail as JSON or None, whether it is exactly its own canonical text)."""
    if not isinstance(detail, str):
        return None, False
    try:
        value = canonical.loads_exact(detail)
    except ValueError:
        return None, False
    generic = canonical.to_generic(value)
    try:
        same = canonical.dumps(generic) == detail
    except TypeError:
        same = False
    return json.loads(detail), same


def _unacknowledged(sock) -> int:
    """Bytes the kernel still holds for the peer (sent but not acknowledged, or not sent yet)."""
    if sock is None:
        return 0
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
    except OSError:
        return 0


async def _delivered(transport) -> None:
    """Waits until everything written has reached the peer's TCP, as a reset throws away what the
    kernel still holds; gives up after DELIVERY_LIMIT (a peer that does not read never takes it all)."""
    sock = transport.get_extra_info("socket")
    deadline = time.monotonic() + DELIVERY_LIMIT
    quiet = 0
    # Twice in a row: the event loop may still hold bytes for a moment after the kernel emptied.
    while quiet < 2 and time.monotonic() < deadline:
        quiet = quiet + 1 if transport.get_write_buffer_size() + _unacknowledged(sock) == 0 else 0
        await asyncio.sleep(0.005)


class Session:
    def __init__(self, sid: int, ws: web.WebSocketResponse, conn, tls: bool, audience: str):
        self.id, self.ws, self.tls, self.audience = sid, ws, tls, audience
        self.connection = conn.id if conn else None
        self.listener = conn.listener if conn else None
        self.opened, self.closed, self.close_reason = time.time(), None, ""
        self.phase = "hello"  # hello, stalled, challenged, ready, closed
        self.device_id = self.account = self.token = ""
        self.challenge: dict | None = None
        self.fault = ""
        self.proof = "none"  # none, accepted, or why it was refused
        self.snapshot: dict | None = None
        self.snapshot_problems: list[str] = []
        self.snapshots = self.pings = 0
        self.write_lock = asyncio.Lock()
        # Only the session's own task receives and closes (aiohttp allows one receiver); others ask.
        self.end_request = asyncio.Event()
        self.ending = (1000, "", "")
        # None: end with a close frame; True or False: cut (mid-frame when True), done by the own task.
        self.cut: bool | None = None
        self.transport: asyncio.Transport | None = None
        self.closing = asyncio.Event()

    def as_json(self) -> dict:
        return {"id": self.id, "connection": self.connection, "listener": self.listener, "tls": self.tls,
                "audience": self.audience, "opened": self.opened, "closed": self.closed,
                "close_reason": self.close_reason, "phase": self.phase, "device_id": self.device_id,
                "account": self.account, "challenge": self.challenge, "fault": self.fault, "proof": self.proof,
                "snapshot": self.snapshot, "snapshot_problems": self.snapshot_problems,
                "snapshots": self.snapshots, "pings": self.pings}


class Refused(Exception):
    pass


class Ended(Exception):
    """The control API or the service's stop asked the session to end."""


class Relay:
    # desktop_command(network, target, action, value, command_id, now, issued, expires, fault) is the
    # owner's main device making a signed desktop command ({"intent", "text", "security"}); it comes in
    # from the server, as this module sits beside the owner module and cannot import it.
    def __init__(self, state: State, *, desktop_command=None):
        self.state = state
        self.desktop_command = desktop_command
        self.sessions: dict[int, Session] = {}
        self.frames: list[dict] = []
        self.jobs: dict[str, dict] = {}
        self._next = 1

    def reset(self) -> None:
        """Records go; open sessions stay connected (and listed)."""
        self.frames.clear()
        self.jobs.clear()
        self.sessions = {i: s for i, s in self.sessions.items() if s.closed is None}

    def live_session(self, device_id: str) -> Session | None:
        """The device's newest session that is open, ready and has sent a snapshot: its program is up."""
        live = [s for s in self.sessions.values() if s.device_id == device_id and s.closed is None
                and s.phase == "ready" and s.snapshots > 0]
        return live[-1] if live else None

    async def close_all(self) -> None:
        for s in list(self.sessions.values()):
            await self._ask_end(s, 1001, "", "service stopped")

    # ----- records

    def _record(self, s: Session, direction: str, text: str, value) -> dict:
        entry = {"id": len(self.frames) + 1, "session": s.id, "direction": direction, "time": time.time(),
                 "size": len(text.encode("utf-8", "surrogatepass")), "text": text[:LOGGED_TEXT_LIMIT],
                 "json": value, "type": value.get("type") if isinstance(value, dict) else None}
        self.frames.append(entry)
        return entry

    def list_frames(self, query) -> list[dict]:
        out = [f for f in self.frames if f["id"] > int(query.get("since", 0))]
        if "session" in query:
            out = [f for f in out if f["session"] == int(query["session"])]
        for key in ("direction", "type"):
            if key in query:
                out = [f for f in out if f[key] == query[key]]
        return out

    def list_jobs(self, query) -> list[dict]:
        out = list(self.jobs.values())
        if "session" in query:
            out = [j for j in out if j["session"] == int(query["session"])]
        if "job_id" in query:
            out = [j for j in out if j["job_id"] == query["job_id"]]
        return out

    # ----- sending

    async def _send_text(self, s: Session, text: str, value) -> None:
        async with s.write_lock:
            await asyncio.wait_for(s.ws.send_str(text), WRITE_LIMIT)
        self._record(s, "out", text, value)

    async def _send(self, s: Session, frame: dict) -> None:
        await self._send_text(s, json.dumps(frame, ensure_ascii=False) + "\n", frame)

    def session_for(self, data: dict) -> Session:
        """The named session, or the newest ready one (optionally of a device)."""
        if data.get("session") is not None:
            s = self.sessions.get(int(data["session"]))
            if s is None:
                raise KeyError(f"session {data['session']}")
            return s
        ready = [s for s in self.sessions.values() if s.phase == "ready"
                 and data.get("device_id") in (None, s.device_id)]
        if not ready:
            raise KeyError("no ready relay session")
        return ready[-1]

    async def send(self, data: dict) -> dict:
        """Any frame: "frame" (a table, written as JSON and a line feed), "raw" (text as is) or "size"
        (a JSON object of exactly that many bytes)."""
        s = self.session_for(data)
        if s.closed is not None:
            raise ValueError("the session is closed")
        given = [k for k in ("frame", "raw", "size") if k in data]
        if len(given) != 1:
            raise ValueError("give exactly one of frame, raw, size")
        if "frame" in data:
            frame = data["frame"]
            if not isinstance(frame, dict):
                raise ValueError("frame is a JSON object")
            if frame.get("type") == "command" and isinstance(frame.get("job_id"), str) and frame["job_id"]:
                self._add_job(s, frame)
            await self._send(s, frame)
            return {"session": s.id, "frame": frame}
        if "raw" in data:
            text = str(data["raw"])
        else:
            size = int(data["size"])
            if size < 8:
                raise ValueError("size is at least 8")
            text = '{"p":"' + "a" * (size - 8) + '"}'
        await self._send_text(s, text, None)
        return {"session": s.id, "size": len(text.encode())}

    def _add_job(self, s: Session, frame: dict) -> None:
        self.jobs[frame["job_id"]] = {"job_id": frame["job_id"], "session": s.id, "command": frame,
                                      "sent": time.time(), "state": None, "states": []}

    async def command(self, data: dict) -> dict:
        """A command frame for the device; a status request unless "text" or "set" say otherwise."""
        s = self.session_for(data)
        account = self.state.account_of(s.account)
        conv = self.state.data["conversations"][account["conversation_id"]]
        frame = {"type": "command", "job_id": data.get("job_id") or new_id("job"),
                 "text": data.get("text", STATUS_TEXT), "command_id": data.get("command_id") or new_id("cmd"),
                 "sender_id": data.get("sender_id", conv["host_id"]), "project_id": PROJECT_ID, "action": "run"}
        frame.update(data.get("set") or {})
        for k in data.get("omit") or []:
            frame.pop(k, None)
        return await self.send({"session": s.id, "frame": frame})

    async def youtube(self, data: dict) -> dict:
        """A YouTube command: the text is the main device's request for "video_id" or "query" (each
        left out when absent), issued now and valid for YOUTUBE_LIFETIME seconds unless "issued_at"
        or "expires_at" say otherwise; the other fields as for a command."""
        return await self.command({**data, "text": youtube_text(data)})

    async def desktop(self, data: dict) -> dict:
        """A desktop command from the account's main device to the session's device: the frame of
        `command` with the signed intent's canonical text as "text", its id as "command_id", the main
        device as "sender_id" and the Signed record's JSON text as "security". "action" and "value"
        (default "") go into the intent, "command_id", "issued" and "expires" replace the fresh
        defaults, "fault" is one of the main device's desktop faults, "set" and "omit" change the frame
        as for a command. Answers {"session", "frame", "intent"} (the intent as signed)."""
        if self.desktop_command is None:
            raise ValueError("no main device signs desktop commands here")
        action, value = data.get("action"), data.get("value", "")
        if not isinstance(action, str) or not isinstance(value, str):
            raise ValueError("action and value are texts")
        for key in ("issued", "expires"):
            if data.get(key) is not None and (not isinstance(data[key], int) or isinstance(data[key], bool)):
                raise ValueError(f"{key} is an integer")
        s = self.session_for(data)
        made = self.desktop_command(
            self.state.account_of(s.account)["network_id"], s.device_id, action, value,
            data.get("command_id") or new_id("cmd"), self.state.now(), data.get("issued"), data.get("expires"),
            data.get("fault", ""))
        intent = made["intent"]
        sent = await self.command({
            "session": s.id, "job_id": data.get("job_id"), "text": made["text"], "command_id": intent["id"],
            "sender_id": intent["sender"], "set": {"security": made["security"], **(data.get("set") or {})},
            "omit": data.get("omit")})
        return {**sent, "intent": intent}

    async def close(self, data: dict) -> dict:
        s = self.session_for(data)
        await self._ask_end(s, int(data.get("code", 1000)), str(data.get("reason", "")), "closed by control")
        return s.as_json()

    async def cut(self, data: dict) -> dict:
        """Ends the session's connection abruptly: with "partial" (default true) the beginning of a
        text frame first, then a TCP reset; no close frame, no TLS close_notify."""
        partial = data.get("partial", True)
        if not isinstance(partial, bool):
            raise ValueError("partial is true or false")
        s = self.session_for(data)
        await self._ask_end(s, 1006, "", CUT_REASON, cut=partial)
        return s.as_json()

    async def _ask_end(self, s: Session, code: int, reason: str, why: str, cut: bool | None = None) -> None:
        if s.closed is None:
            s.ending, s.cut = (code, reason, why), cut
            s.end_request.set()
            try:
                # Not the whole closing handshake: the device answers it only when it reads.
                await asyncio.wait_for(s.closing.wait(), WRITE_LIMIT)
            except asyncio.TimeoutError:
                pass

    async def _end(self, s: Session, why: str, code: int = 1000, reason: str = "") -> None:
        if s.closed is None:
            s.closed, s.close_reason, s.phase = time.time(), why, "closed"
        s.closing.set()
        if not s.ws.closed:
            try:
                await asyncio.wait_for(s.ws.close(code=code, message=reason.encode()[:120]), WRITE_LIMIT)
            except (asyncio.TimeoutError, ConnectionError, RuntimeError):
                pass

    async def _cut(self, s: Session) -> None:
        """Done by the session's own task, like every other end: it alone receives, so nothing reads
        or answers a ping on the connection while it is cut, and its task ends through the usual path."""
        transport = s.transport
        if transport is not None and not transport.is_closing():
            # Under the write lock a frame being sent goes out whole before the cut.
            async with s.write_lock:
                if s.cut:
                    transport.write(PARTIAL_FRAME)  # through TLS where the session is TLS
                await _delivered(transport)
                sock = transport.get_extra_info("socket")
                if sock is not None:
                    # Closing with a zero linger time sends a reset instead of the orderly end.
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                transport.abort()
        await self._end(s, s.ending[2])

    # ----- one session

    async def serve(self, request: web.Request, conn, audience: str) -> web.WebSocketResponse:
        # aiohttp refuses a message whose size reaches its limit; the relay takes exactly MAX_MESSAGE.
        ws = web.WebSocketResponse(max_msg_size=MAX_MESSAGE + 1, compress=False, autoping=True)
        await ws.prepare(request)
        s = Session(self._next, ws, conn, request.secure, audience)
        s.transport = request.transport
        self._next += 1
        self.sessions[s.id] = s
        try:
            await self._handshake(s)
            await self._loop(s)
        except Refused as e:
            s.close_reason = str(e)
            try:
                await self._send(s, {"type": "error", "detail": str(e)})
            except (asyncio.TimeoutError, ConnectionError, RuntimeError):
                pass
            await self._end(s, str(e), 1008, str(e))
        except Ended:
            if s.cut is None:
                await self._end(s, s.ending[2], s.ending[0], s.ending[1])
            else:
                await self._cut(s)
        except ConnectionError as e:
            await self._end(s, str(e))
        except (asyncio.TimeoutError, RuntimeError) as e:
            await self._end(s, f"{type(e).__name__}: {e}")
        finally:
            await self._end(s, s.close_reason or "ended")
        return ws

    async def _receive(self, s: Session, idle_limit: bool = True):
        """One text frame as (text, parsed JSON or None); the session ends on anything else."""
        idle = int(self.state.settings["relay_idle"]) if idle_limit else None
        received = asyncio.ensure_future(s.ws.receive())
        asked = asyncio.ensure_future(s.end_request.wait())
        done, _ = await asyncio.wait({received, asked}, timeout=idle, return_when=asyncio.FIRST_COMPLETED)
        asked.cancel()
        if received not in done:
            received.cancel()
            await asyncio.gather(received, return_exceptions=True)
            if s.end_request.is_set():
                raise Ended()
            raise Refused(f"no frame within {idle} s")
        msg = received.result()
        if msg.type == WSMsgType.TEXT:
            try:
                value = json.loads(msg.data)
            except ValueError:
                value = None
            self._record(s, "in", msg.data, value)
            return msg.data, value
        if msg.type == WSMsgType.BINARY:
            self._record(s, "in", msg.data.decode("utf-8", "replace"), None)
            raise Refused("binary frame")
        if msg.type == WSMsgType.ERROR:
            # aiohttp has already closed the connection with 1009 for an oversized message.
            raise ConnectionError(f"{msg.data}")
        raise ConnectionError(f"closed by the device ({s.ws.close_code})")

    def _current_device(self, s: Session) -> dict | None:
        dev = self.state.token_device(s.token)
        return dev if dev is not None and dev["id"] == s.device_id and dev["trusted"] else None

    async def _handshake(self, s: Session) -> None:
        _, hello = await self._receive(s)
        if not isinstance(hello, dict) or set(hello) != {"token"} or not isinstance(hello["token"], str):
            raise Refused("hello must be exactly {\"token\"}")
        dev = self.state.token_device(hello["token"])
        if dev is None:
            raise Refused("invalid or expired token")
        if not dev["trusted"]:
            raise Refused("device is not approved by the network owner")
        s.token, s.device_id, s.account = hello["token"], dev["id"], dev["account"]
        settings = self.state.settings
        s.fault = settings["relay_fault"]
        mode = settings["relay_challenge"]
        if s.fault == "stall_after_hello":
            await self._stall(s)
        if s.fault == "unknown_first_frame":
            await self._send(s, {"type": "welcome"})
        elif mode == "always" or (mode == "auto" and dev["public_key"]):
            await self._challenge(s, dev)
        ready_id = new_id("dev") if s.fault == "ready_other_device" else s.device_id
        await self._send(s, {"type": "ready", "device_id": ready_id})
        s.phase = "ready"

    async def _stall(self, s: Session) -> NoReturn:
        """Answers nothing, ever: frames are still read and recorded, and no idle limit applies, so
        that only the device's own read deadline (or the control API) ends the session."""
        s.phase = "stalled"
        while True:
            await self._receive(s, idle_limit=False)

    def _context(self, s: Session, dev: dict) -> dict:
        now = self.state.now()
        account = self.state.account_of(dev["account"])
        ctx = {"kind": "remembered-session", "version": 1, "purpose": "bridge", "audience": s.audience,
               "request_id": new_id("bridge"), "public_key": dev["public_key"],
               "result_key_hash": token_hash(s.token), "device": dev["id"],
               "network": dev.get("network_id", account["network_id"]), "issued": now,
               "expires": now + min(int(self.state.settings["context_ttl"]), 60)}
        other_key = base64.b64encode(Ed25519PrivateKey.generate().public_key().public_bytes(
            Encoding.Raw, PublicFormat.Raw)).decode()
        changes = {
            "wrong_audience": {"audience": s.audience.replace("/mirvesta/", "/mirvesta-other/")},
            "other_device": {"device": new_id("dev")},
            "other_network": {"network": new_id("network")},
            "other_public_key": {"public_key": other_key},
            "bad_hash": {"result_key_hash": token_hash(s.token + "x")},
            "wrong_purpose": {"purpose": "refresh"},
            "wrong_kind": {"kind": "remembered-bridge"},
            "expired": {"issued": now - 61, "expires": now - 1},
            "not_yet_valid": {"issued": now + 30, "expires": now + 90},
            "too_long": {"expires": now + 61},
            "version": {"version": 2},
        }.get(s.fault, {})
        return {**ctx, **changes, **self.state.settings["relay_override"]}

    async def _challenge(self, s: Session, dev: dict) -> None:
        s.challenge = self._context(s, dev)
        s.phase = "challenged"
        await self._send(s, {"type": "remembered_challenge", "context": s.challenge})
        _, frame = await self._receive(s)
        s.proof = self._proof_refusal(s, dev, frame)
        if s.proof:
            raise Refused(s.proof)
        s.proof = "accepted"

    def _proof_refusal(self, s: Session, dev: dict, frame) -> str:
        """Why the proof is refused, or "" when it holds."""
        if not (isinstance(frame, dict) and set(frame) == {"type", "proof"}
                and frame["type"] == "remembered_proof"):
            return "expected exactly {\"type\": \"remembered_proof\", \"proof\"}"
        proof = frame["proof"]
        if not (isinstance(proof, dict) and set(proof) == {"body", "signature"}):
            return "proof must be {body, signature}"
        if self.state.now() >= s.challenge["expires"]:
            return "challenge expired"
        if std_b64(proof["body"], None) != canonical.dumps_bytes(s.challenge):
            return "proof does not cover the issued challenge"
        sig = std_b64(proof["signature"], 64)
        key = std_b64(dev["public_key"], 32)
        try:
            if sig is None or key is None:
                raise InvalidSignature()
            # The device's bound key decides, whatever key the challenge named.
            Ed25519PublicKey.from_public_bytes(key).verify(sig, canonical.dumps_bytes(s.challenge))
        except InvalidSignature:
            return "proof signature rejected"
        return ""

    async def _loop(self, s: Session) -> None:
        while True:
            text, frame = await self._receive(s)
            if self._current_device(s) is None:
                raise Refused("session ended: token no longer valid for a trusted device")
            kind = frame.get("type") if isinstance(frame, dict) else None
            if kind == "snapshot":
                s.snapshot, s.snapshots = frame, s.snapshots + 1
                s.snapshot_problems = snapshot_problems(frame)
            elif kind == "ping":
                s.pings += 1
            elif kind == "job_state":
                self._job_state(s, frame)

    def _job_state(self, s: Session, frame: dict) -> None:
        job = self.jobs.get(frame.get("job_id")) if isinstance(frame.get("job_id"), str) else None
        known = job is not None and job["session"] == s.id
        detail_json, canonical_text = parse_detail(frame.get("detail"))
        entry = {"time": time.time(), "state": frame.get("state"), "detail": frame.get("detail"),
                 "response_kind": frame.get("response_kind"), "detail_json": detail_json,
                 "detail_canonical": canonical_text, "problems": job_state_problems(frame, known)}
        if not known:
            job = self.jobs.setdefault(f"unknown:{s.id}:{frame.get('job_id')}", {
                "job_id": frame.get("job_id"), "session": s.id, "command": None, "sent": None,
                "state": None, "states": []})
        job["states"].append(entry)
        job["state"] = entry["state"]
