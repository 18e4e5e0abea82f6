"""The loopback HTTP(S) server: listeners, connection and request records, scripted answers,
and the control API under /_devservice/."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import ipaddress
import json
import os
import socket
import ssl
import time
from dataclasses import dataclass, field
from pathlib import Path

from aiohttp import web

from . import certs
from .api import ServiceApi
from .conversations import Conversations
from .devices import Directory, update_device
from .errors import ApiError, Dropped
from .owner import Owners
from .pairing import Pairings
from .relay import Relay
from .remembered import Remembered
from .state import State
from .updates import CHANNEL_PREFIX, UpdateChannel

BASE_PATH = "/mirvesta/"
RELAY_PATH = BASE_PATH + "bridge"
CONTROL_PATH = "/_devservice/"
LOGGED_BODY_LIMIT = 64 * 1024
MAX_REQUEST_BODY = 16 * 1024 * 1024


def check_loopback(host: str) -> None:
    """The stand-in never listens anywhere but on this machine."""
    if host == "localhost":
        return
    try:
        if ipaddress.ip_address(host).is_loopback:
            return
    except ValueError:
        pass
    raise ValueError(f"refusing to listen on non-loopback address {host!r}")


def json_body(size: int) -> bytes:
    """Exactly `size` bytes that still parse as JSON (an object once there is room for one)."""
    if size < 0:
        raise ValueError("size must not be negative")
    if size >= 8:
        return b'{"p":"' + b"a" * (size - 8) + b'"}'
    if size == 0:
        return b""
    return b"0" + b" " * (size - 1)


@dataclass
class Connection:
    id: int
    listener: int
    profile: str
    peer: str
    opened: float
    handshake: str = "none"  # plain: "none"; TLS: "pending", "ok" or "failed"
    handshake_error: str = ""
    tls_version: str = ""
    closed: float | None = None
    requests: int = 0
    control_requests: int = 0
    bytes_received: int = 0

    def as_json(self) -> dict:
        return {
            "id": self.id, "listener": self.listener, "profile": self.profile,
            "tls": self.profile != "plain", "peer": self.peer, "opened": self.opened,
            "closed": self.closed, "handshake": self.handshake, "handshake_error": self.handshake_error,
            "tls_version": self.tls_version, "requests": self.requests,
            "control_requests": self.control_requests, "bytes_received": self.bytes_received,
        }


class _ConnProtocol(asyncio.Protocol):
    """Sits between the transport and aiohttp's handler to count what a connection carries."""

    def __init__(self, rec: Connection, handler, registry: dict):
        self.rec, self.handler, self.registry = rec, handler, registry

    def connection_made(self, transport):
        self.registry[self.handler] = self.rec
        self.handler.connection_made(transport)

    def data_received(self, data):
        self.rec.bytes_received += len(data)
        self.handler.data_received(data)

    def eof_received(self):
        return self.handler.eof_received()

    def connection_lost(self, exc):
        self.rec.closed = time.time()
        self.registry.pop(self.handler, None)
        self.handler.connection_lost(exc)

    def pause_writing(self):
        self.handler.pause_writing()

    def resume_writing(self):
        self.handler.resume_writing()


@dataclass
class Listener:
    port: int
    profile: str
    sock: socket.socket
    task: asyncio.Task | None = None

    def as_json(self, host: str) -> dict:
        # TLS bases name localhost: the name the test certificates are issued for.
        base = (f"http://{host_for_url(host)}:{self.port}{BASE_PATH}" if self.profile == "plain"
                else f"https://localhost:{self.port}{BASE_PATH}")
        return {"port": self.port, "profile": self.profile, "tls": self.profile != "plain", "base": base}


def host_for_url(host: str) -> str:
    return "localhost" if host == "localhost" else host


SCRIPT_KEYS = {"path", "method", "times", "status", "json", "text", "size", "content_type", "headers",
               "chunked", "truncate_at", "delay", "drop", "redirect"}


@dataclass
class Script:
    path: str
    method: str | None = None
    times: int = 1
    status: int | None = None
    body: bytes | None = None
    content_type: str | None = None
    headers: dict = field(default_factory=dict)
    chunked: bool = False
    truncate_at: int | None = None
    delay: float = 0.0
    drop: str | None = None
    redirect: str | None = None

    @property
    def canned(self) -> bool:
        return self.status is not None or self.body is not None or self.redirect is not None

    @classmethod
    def parse(cls, d: dict) -> "Script":
        if not isinstance(d, dict):
            raise ValueError("a script entry is a JSON object")
        unknown = set(d) - SCRIPT_KEYS
        if unknown:
            raise ValueError(f"unknown script keys: {sorted(unknown)}")
        path = d.get("path")
        if not isinstance(path, str) or not path:
            raise ValueError("script needs a path ('api/...', '/absolute' or '*')")
        if path != "*" and not path.startswith("/"):
            path = BASE_PATH + path
        s = cls(path=path)
        if d.get("method") is not None:
            s.method = str(d["method"]).upper()
        s.times = int(d.get("times", 1))
        if s.times < 1:
            raise ValueError("times must be at least 1")
        bodies = [k for k in ("json", "text", "size") if k in d]
        if len(bodies) > 1:
            raise ValueError("give at most one of json, text, size")
        if "json" in d:
            s.body = json.dumps(d["json"], ensure_ascii=False).encode()
            s.content_type = "application/json"
        elif "text" in d:
            s.body = str(d["text"]).encode()
            s.content_type = "text/plain; charset=utf-8"
        elif "size" in d:
            s.body = json_body(int(d["size"]))
            s.content_type = "application/json"
        if d.get("content_type") is not None:
            s.content_type = str(d["content_type"])
        s.headers = {str(k): str(v) for k, v in (d.get("headers") or {}).items()}
        s.chunked = bool(d.get("chunked", False))
        if d.get("truncate_at") is not None:
            s.truncate_at = int(d["truncate_at"])
            if s.body is None or not 0 <= s.truncate_at < len(s.body):
                raise ValueError("truncate_at needs a body longer than it")
        s.delay = float(d.get("delay", 0))
        s.drop = d.get("drop")
        if s.drop not in (None, "before", "after"):
            raise ValueError("drop is 'before' or 'after'")
        s.redirect = d.get("redirect")
        if "status" in d:
            s.status = int(d["status"])
        elif s.redirect is not None:
            s.status = 302
        elif s.body is not None:
            s.status = 200
        if s.canned and s.drop == "after":
            raise ValueError("drop 'after' is for calls that reach the service; a scripted answer is never processed")
        return s


class DevService:
    """One stand-in: its listeners, records and state. Runs on the caller's event loop."""

    def __init__(self, *, host: str = "127.0.0.1", ca_dir: str | os.PathLike | None = None,
                 state_file: str | os.PathLike | None = None, access_ttl: int = 3600,
                 settings: dict | None = None):
        check_loopback(host)
        self.host = host
        self.ca_dir = Path(ca_dir) if ca_dir else None
        self._ca: certs.CaFiles | None = None
        self.state = State(Path(state_file) if state_file else None, access_ttl=access_ttl, settings=settings,
                           new_network=lambda state, network: Owners(state).of_network(network))
        owners = Owners(self.state)
        self.conversations = Conversations(
            self.state, owner_key=lambda network: owners.describe(owners.of_network(network))["owner_key"])
        self.relay = Relay(self.state, desktop_command=lambda network, *args: owners.desktop_command(
            owners.of_network(network), *args))
        self.api = ServiceApi(self.state, remembered=Remembered(self.state), pairings=Pairings(self.state),
                              directory=Directory(self.state), conversation_api=self.conversations,
                              relay=self.relay)
        self.updates = UpdateChannel()
        self.listeners: dict[int, Listener] = {}
        self.connections: list[Connection] = []
        self.requests: list[dict] = []
        self.scripts: list[Script] = []
        self._by_handler: dict = {}
        self._next_conn = 1
        self._runner: web.AppRunner | None = None
        self.stop_requested = asyncio.Event()
        self.main_port: int | None = None

    # ----- life cycle

    async def start(self, port: int = 8787) -> int:
        app = web.Application(client_max_size=MAX_REQUEST_BODY)
        app.router.add_route("*", "/{tail:.*}", self._dispatch)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        self.main_port = await self.listen("plain", port)
        self.conversations.resume()
        return self.main_port

    async def close(self) -> None:
        await self.relay.close_all()
        for lst in list(self.listeners.values()):
            await self._close_listener(lst)
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        # Answers still held back by a scripted delay end here.
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in others:
            t.cancel()
        await asyncio.gather(*others, return_exceptions=True)

    @property
    def ca(self) -> certs.CaFiles:
        if self._ca is None:
            if self.ca_dir is None:
                raise RuntimeError("no CA directory was given")
            self._ca = certs.ensure_ca(self.ca_dir)
        return self._ca

    async def listen(self, profile: str, port: int = 0) -> int:
        ctx = None
        if profile != "plain":
            ctx = certs.server_context(self.ca, profile)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1" if self.host == "localhost" else self.host, port))
            sock.listen(64)
            sock.setblocking(False)
        except OSError:
            sock.close()
            raise
        lst = Listener(port=sock.getsockname()[1], profile=profile, sock=sock)
        lst.task = asyncio.get_running_loop().create_task(self._accept_loop(lst, ctx))
        self.listeners[lst.port] = lst
        return lst.port

    async def _close_listener(self, lst: Listener) -> None:
        if lst.task:
            lst.task.cancel()
            try:
                await lst.task
            except asyncio.CancelledError:
                pass
        lst.sock.close()
        self.listeners.pop(lst.port, None)

    async def _accept_loop(self, lst: Listener, ctx: ssl.SSLContext | None) -> None:
        loop = asyncio.get_running_loop()
        while True:
            conn, addr = await loop.sock_accept(lst.sock)
            rec = Connection(id=self._next_conn, listener=lst.port, profile=lst.profile,
                             peer=f"{addr[0]}:{addr[1]}", opened=time.time(),
                             handshake="pending" if ctx else "none")
            self._next_conn += 1
            self.connections.append(rec)
            loop.create_task(self._serve_connection(conn, rec, ctx))

    async def _serve_connection(self, conn: socket.socket, rec: Connection, ctx) -> None:
        loop = asyncio.get_running_loop()
        handler = self._runner.server()
        factory = lambda: _ConnProtocol(rec, handler, self._by_handler)  # noqa: E731
        try:
            if ctx is None:
                await loop.connect_accepted_socket(factory, conn)
                return
            transport, _ = await loop.connect_accepted_socket(factory, conn, ssl=ctx, ssl_handshake_timeout=20)
        except (OSError, asyncio.TimeoutError, ssl.SSLError) as exc:
            rec.handshake, rec.handshake_error = "failed", (str(exc) or type(exc).__name__)
            rec.closed = time.time()
            conn.close()
            return
        rec.handshake = "ok"
        sslobj = transport.get_extra_info("ssl_object")
        rec.tls_version = sslobj.version() if sslobj else ""

    # ----- records and scripts

    def reset(self, keep_state: bool = False) -> None:
        self.requests.clear()
        self.connections[:] = [c for c in self.connections if c.closed is None]
        for c in self.connections:
            c.requests = c.control_requests = c.bytes_received = 0
        self.scripts.clear()
        self.relay.reset()
        self.conversations.reset()
        if not keep_state:
            self.state.reset()
            self.updates.reset()

    def add_scripts(self, entries: list[dict]) -> int:
        parsed = [Script.parse(e) for e in entries]
        self.scripts.extend(parsed)
        return len(parsed)

    def _take_script(self, method: str, path: str) -> Script | None:
        for s in self.scripts:
            if (s.path == "*" or s.path == path) and (s.method is None or s.method == method):
                s.times -= 1
                if s.times == 0:
                    self.scripts.remove(s)
                return s
        return None

    def _log(self, request: web.Request, body: bytes, rec: Connection | None) -> dict:
        text = body[:LOGGED_BODY_LIMIT].decode("utf-8", errors="replace")
        parsed = None
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            pass
        headers: dict[str, str] = {}
        for k, v in request.raw_headers:
            name = k.decode("latin-1")
            headers[name] = headers[name] + ", " + v.decode("latin-1") if name in headers else v.decode("latin-1")
        entry = {
            "id": len(self.requests) + 1, "time": time.time(),
            "connection": rec.id if rec else None, "listener": rec.listener if rec else None,
            "tls": request.secure, "method": request.method, "path": request.path,
            "query": request.query_string, "http_version": f"{request.version.major}.{request.version.minor}",
            "headers": headers, "body": text, "body_size": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(), "json": parsed, "answer": None,
        }
        self.requests.append(entry)
        return entry

    # ----- dispatch

    async def _dispatch(self, request: web.Request) -> web.StreamResponse:
        rec = self._by_handler.get(request.protocol)
        if request.path.startswith(CONTROL_PATH):
            if rec:
                rec.control_requests += 1
            if request.secure:
                raise web.HTTPNotFound()
            return await self._control(request)
        if rec:
            rec.requests += 1
        body = await request.read()
        entry = self._log(request, body, rec)
        script = self._take_script(request.method, request.path)
        if script is not None:
            entry["answer"] = "script"
            if script.delay:
                await asyncio.sleep(script.delay)
            if script.drop == "before":
                return self._drop(request)
            if script.canned:
                return await self._scripted(request, script)
        if request.path == RELAY_PATH:
            entry["answer"] = "relay"
            if request.method == "GET" and request.headers.get("Upgrade", "").lower() == "websocket":
                return await self.relay.serve(request, rec, self.audience(request))
            return web.json_response({"detail": "websocket upgrade required"}, status=400)
        entry["answer"] = "service"
        resp = await self._service(request, body)
        if script is not None and script.drop == "after":
            return self._drop(request)
        return resp

    def _drop(self, request: web.Request) -> web.StreamResponse:
        request.transport.abort()
        # aiohttp sees the closed transport and gives up on the response quietly.
        return web.Response(status=204)

    async def _scripted(self, request: web.Request, s: Script) -> web.StreamResponse:
        resp = web.StreamResponse(status=s.status)
        body = s.body if s.body is not None else b""
        if s.redirect is not None:
            resp.headers["Location"] = s.redirect
        if s.content_type is not None:
            resp.headers["Content-Type"] = s.content_type
        for k, v in s.headers.items():
            resp.headers[k] = v
        if s.chunked:
            resp.enable_chunked_encoding()
        else:
            resp.content_length = len(body)
        await resp.prepare(request)
        send = body if s.truncate_at is None else body[:s.truncate_at]
        for i in range(0, len(send), 256 * 1024):
            await resp.write(send[i:i + 256 * 1024])
        if s.truncate_at is not None:
            request.transport.close()  # flushes what was written, then closes
        return resp

    def audience(self, request: web.Request) -> str:
        if self.state.settings.get("audience"):
            return self.state.settings["audience"]
        scheme = "https" if request.secure else "http"
        return f"{scheme}://{request.host}{BASE_PATH}"

    async def _service(self, request: web.Request, body: bytes) -> web.StreamResponse:
        if not request.path.startswith(BASE_PATH):
            return web.json_response({"detail": "not found"}, status=404)
        path = request.path[len(BASE_PATH):]
        if path.startswith(CHANNEL_PREFIX):
            return await self.updates.serve(request, path)
        auth = request.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        try:
            result = self.api.handle(request.method, path, body, token, self.audience(request))
            status, payload = 200, result
        except ApiError as e:
            status, payload = e.status, {"detail": e.detail}
        except Dropped:
            return self._drop(request)
        return web.Response(status=status, body=json.dumps(payload, ensure_ascii=False).encode(),
                            content_type="application/json")

    # ----- control API

    def info(self) -> dict:
        d = {"pid": os.getpid(), "port": self.main_port,
             "base": f"http://{host_for_url(self.host)}:{self.main_port}{BASE_PATH}",
             "listeners": [lst.as_json(self.host) for lst in self.listeners.values()],
             "ca_dir": str(self.ca_dir) if self.ca_dir else None}
        return d

    async def _control(self, request: web.Request) -> web.StreamResponse:
        name = request.path[len(CONTROL_PATH):].rstrip("/")
        try:
            body = await request.read()
            data = json.loads(body) if body.strip() else {}
            if not isinstance(data, dict):
                raise ValueError("a control call takes a JSON object")
            result = await self._control_call(request.method, name, data, request.query)
        except KeyError as e:
            return web.json_response({"error": f"not found: {e}"}, status=404)
        except (ValueError, TypeError) as e:
            return web.json_response({"error": str(e)}, status=400)
        except ApiError as e:
            return web.json_response({"error": e.detail}, status=e.status)
        except OSError as e:
            return web.json_response({"error": str(e)}, status=500)
        if result is None:
            return web.json_response({"error": f"no control call {request.method} {name}"}, status=404)
        return web.json_response(result, dumps=lambda o: json.dumps(o, ensure_ascii=False))

    async def _control_call(self, method: str, name: str, data, query) -> dict | None:
        get, post = method == "GET", method == "POST"
        if get and name == "info":
            return self.info()
        if post and name == "reset":
            self.reset(keep_state=bool(data.get("keep_state", False)))
            return {"ok": True}
        if post and name == "script":
            entries = data["entries"] if "entries" in data else [data]
            return {"queued": self.add_scripts(entries)}
        if get and name == "scripts":
            return {"scripts": [{"path": s.path, "method": s.method, "times": s.times} for s in self.scripts]}
        if get and name == "requests":
            since = int(query.get("since", 0))
            out = [r for r in self.requests if r["id"] > since]
            if "path" in query:
                p = query["path"] if query["path"].startswith("/") else BASE_PATH + query["path"]
                out = [r for r in out if r["path"] == p]
            return {"requests": out}
        if get and name == "connections":
            out = [c.as_json() for c in self.connections]
            if "listener" in query:
                out = [c for c in out if c["listener"] == int(query["listener"])]
            return {"connections": out}
        if post and name == "tls":
            port = await self.listen(str(data.get("profile", "good")), int(data.get("port", 0)))
            return self.listeners[port].as_json(self.host)
        if post and name == "tls/close":
            lst = self.listeners.get(int(data.get("port", 0)))
            if lst is None or lst.profile == "plain":
                raise ValueError("no TLS listener on that port")
            await self._close_listener(lst)
            return {"ok": True}
        if get and name == "ca":
            return self.ca.describe()
        if post and name == "settings":
            return {"settings": self.state.update_settings(data)}
        if post and name == "accounts":
            return self.state.create_account(data.get("username"), data.get("password"))
        if get and name == "accounts":
            return {"accounts": self.state.list_accounts()}
        if get and name == "devices":
            return {"devices": self.state.list_devices()}
        if post and name == "devices/approve":
            if not isinstance(data.get("device_id"), str):
                raise ValueError("device_id is required")
            return self.state.set_trusted(data["device_id"], bool(data.get("trusted", True)))
        if post and name == "devices/update":
            return update_device(self.state, data)
        pairings = self.api.pairings
        if get and name == "owners":
            return {"owners": [pairings.owners.describe(pairings.owners.of_network(a["network_id"]))
                               for a in self.state.data["accounts"].values()]}
        if post and name == "owner/link":
            return pairings.make_link(data)
        if post and name == "owner/rotate":
            return pairings.owners.rotate(pairings.owners.find(data), bool(data.get("owner_key", False)),
                                          bool(data.get("device_key", False)))
        if post and name == "owner/grant":
            return pairings.sign_grant(data)
        if get and name == "pairings":
            return {"pairings": pairings.list()}
        if post and name == "pairings/answer":
            return pairings.answer(data)
        if post and name == "restored-grants":
            return pairings.set_restored(data)
        relay = self.relay
        if get and name == "relay/sessions":
            return {"sessions": [x.as_json() for x in relay.sessions.values()
                                 if query.get("device_id") in (None, x.device_id)]}
        if get and name == "relay/frames":
            return {"frames": relay.list_frames(query)}
        if get and name == "relay/jobs":
            return {"jobs": relay.list_jobs(query)}
        if post and name == "relay/command":
            return await relay.command(data)
        if post and name == "relay/youtube":
            return await relay.youtube(data)
        if post and name == "relay/desktop":
            return await relay.desktop(data)
        if post and name == "relay/send":
            return await relay.send(data)
        if post and name == "relay/close":
            return await relay.close(data)
        if post and name == "relay/cut":
            return await relay.cut(data)
        if post and name == "relay/challenge":
            keys = {"relay_challenge": data.get("mode", "auto"), "relay_fault": data.get("fault", ""),
                    "relay_override": data.get("override", {})}
            settings = self.state.update_settings(keys)
            return {k: settings[k] for k in keys}
        conversations = self.conversations
        if get and name == "conversations":
            return {"conversations": conversations.list_conversations(query)}
        if post and name == "conversations":
            return conversations.add_conversation(data)
        if post and name == "conversations/update":
            return conversations.update_conversation(data)
        if get and name == "jobs":
            return {"jobs": conversations.list_jobs(query)}
        if post and name == "jobs/state":
            return conversations.set_job_state(data)
        if get and name == "tasks":
            return {"tasks": conversations.list_tasks(query)}
        if get and name == "commands/fault":
            return conversations.describe_fault()
        if post and name == "commands/fault":
            return conversations.set_fault(data)
        if get and name == "pulses":
            return {"pulses": [p for p in self.state.data["pulses"]
                               if query.get("device_id") in (None, p["device_id"])]}
        if post and name == "updates/publish":
            if not isinstance(data.get("dir"), str):
                raise ValueError("dir is required")
            return self.updates.publish(data["dir"], data.get("key"))
        if post and name == "updates/release":
            if not isinstance(data.get("release"), dict) or not isinstance(data.get("key"), str):
                raise ValueError("release and key are required")
            return self.updates.sign_and_publish(data["release"], base64.b64decode(data.get("archive", "")),
                                                 data["key"])
        if post and name == "updates/fault":
            return self.updates.set_fault(str(data.get("fault", "")))
        if get and name == "updates/served":
            return {"served": self.updates.served}
        if post and name == "shutdown":
            asyncio.get_running_loop().call_later(0.05, self.stop_requested.set)
            return {"ok": True}
        return None
