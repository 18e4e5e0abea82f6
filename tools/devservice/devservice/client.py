"""Python API for tests: start a stand-in (in a thread or as a process) and drive it
through its control API."""

from __future__ import annotations

import asyncio
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlencode

from .encoding import std_b64_encode
from .file_peer import CHUNK_LIMIT, FilePeer, FileResultError
from .relay import FINAL_STATES
from .server import BASE_PATH, DevService

PACKAGE_ROOT = Path(__file__).resolve().parent.parent

# __init__, __main__ and older callers import the file peer's two names from here.
__all__ = ["CHUNK_LIMIT", "Control", "ControlError", "FileResultError", "PACKAGE_ROOT", "ProcessService",
           "ThreadedService", "read_ready", "spawn", "start_in_thread"]


class ControlError(RuntimeError):
    def __init__(self, status: int, message: str):
        super().__init__(f"{status}: {message}")
        self.status = status


class Control(FilePeer):
    """The control API of a running stand-in, over plain HTTP on loopback; the file commands of the
    owner's main device come from FilePeer."""

    def __init__(self, port: int, host: str = "127.0.0.1"):
        self.port, self.host = port, host

    @property
    def base(self) -> str:
        return f"http://{self.host}:{self.port}{BASE_PATH}"

    def call(self, method: str, name: str, body=None, query: dict | None = None, timeout: float = 30):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            path = "/_devservice/" + name + ("?" + urlencode(query) if query else "")
            data = None if body is None else json.dumps(body).encode()
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            payload = json.loads(resp.read() or b"{}")
        finally:
            conn.close()
        if resp.status != 200:
            raise ControlError(resp.status, payload.get("error", ""))
        return payload

    def info(self) -> dict:
        return self.call("GET", "info")

    def reset(self, keep_state: bool = False) -> None:
        self.call("POST", "reset", {"keep_state": keep_state})

    def script(self, path: str, **answer) -> None:
        """Queue one scripted answer; keys as in the control API's script entry."""
        self.call("POST", "script", {"path": path, **answer})

    def script_many(self, entries: list[dict]) -> None:
        self.call("POST", "script", {"entries": entries})

    def requests(self, path: str | None = None, since: int = 0) -> list[dict]:
        q = {"since": since}
        if path is not None:
            q["path"] = path
        return self.call("GET", "requests", query=q)["requests"]

    def connections(self, listener: int | None = None) -> list[dict]:
        return self.call("GET", "connections", query={"listener": listener} if listener else None)["connections"]

    def start_tls(self, profile: str = "good", port: int = 0) -> dict:
        return self.call("POST", "tls", {"profile": profile, "port": port})

    def close_tls(self, port: int) -> None:
        self.call("POST", "tls/close", {"port": port})

    def ca(self) -> dict:
        return self.call("GET", "ca")

    def publish_release(self, directory, key=None) -> dict:
        """Serves the release in `directory` (its envelope and archive) on the update channel;
        with the release's private key the channel can also sign faulty envelopes."""
        return self.call("POST", "updates/publish", {"dir": str(directory), "key": str(key) if key else None})

    def sign_release(self, release: dict, archive: bytes, key) -> dict:
        """Signs `release` with the private key file `key` and serves it with its archive."""
        return self.call("POST", "updates/release", {"release": release, "key": str(key),
                                                     "archive": std_b64_encode(archive)})

    def update_fault(self, fault: str = "") -> dict:
        """Serve the channel faulty ("expired", "min_build_above", "url_query", "oversize",
        "truncated", "endless") until set back to ""."""
        return self.call("POST", "updates/fault", {"fault": fault})

    def update_downloads(self) -> list[dict]:
        return self.call("GET", "updates/served")["served"]

    def settings(self, **changes) -> dict:
        return self.call("POST", "settings", changes)["settings"]

    def create_account(self, username: str, password: str) -> dict:
        return self.call("POST", "accounts", {"username": username, "password": password})

    def devices(self) -> list[dict]:
        return self.call("GET", "devices")["devices"]

    def approve(self, device_id: str, trusted: bool = True) -> dict:
        return self.call("POST", "devices/approve", {"device_id": device_id, "trusted": trusted})

    def update_device(self, device_id: str, set: dict | None = None, omit: list | None = None,
                      bump_generation: bool = False) -> dict:
        """Change a device's stored fields (e.g. network_id, access_state, online) or leave some out
        of the directory; returns {"device", "view"}."""
        body = {"device_id": device_id, "set": set or {}, "bump_generation": bump_generation}
        if omit is not None:
            body["omit"] = omit
        return self.call("POST", "devices/update", body)

    # ----- the owner's main device

    def owners(self) -> list[dict]:
        return self.call("GET", "owners")["owners"]

    def pairing_link(self, username: str | None = None, **options) -> dict:
        """A new pairing link; options: network_id, expires_in, expires, override, grant, auto_answer, fault."""
        if username is not None:
            options["username"] = username
        return self.call("POST", "owner/link", options)

    def rotate_owner(self, username: str | None = None, owner_key: bool = False, device_key: bool = False,
                     **which) -> dict:
        if username is not None:
            which["username"] = username
        return self.call("POST", "owner/rotate", {**which, "owner_key": owner_key, "device_key": device_key})

    def sign_grant(self, device_id: str, grant: dict | None = None, **options) -> dict:
        """An owner-signed grant for a device: {"grant": {"body", "signature"}, "fields"}."""
        return self.call("POST", "owner/grant", {"device_id": device_id, "grant": grant or {}, **options})

    def pairings(self) -> list[dict]:
        return self.call("GET", "pairings")["pairings"]

    def answer_pairing(self, pairing_id: str | None = None, fault: str = "", grant: dict | None = None) -> dict:
        body = {"fault": fault}
        if pairing_id is not None:
            body["pairing_id"] = pairing_id
        if grant is not None:
            body["grant"] = grant
        return self.call("POST", "pairings/answer", body)

    def set_restored(self, device_id: str, items: list | None) -> dict:
        """What api/security/restored-grants serves the device: items [{"revision", "fault", "grant"}],
        [] for none, or None for the grant issued last."""
        return self.call("POST", "restored-grants", {"device_id": device_id, "items": items})

    # ----- conversations, tasks and jobs

    def conversations(self, username: str | None = None) -> list[dict]:
        """Stored conversations as api/conversations/<id> shows them, with "account" and "selected"."""
        return self.call("GET", "conversations", query={"username": username} if username else None)["conversations"]

    def add_conversation(self, username: str | None = None, set: dict | None = None,
                         omit: list | None = None) -> dict:
        body = {"set": set or {}, "omit": omit or []}
        if username is not None:
            body["username"] = username
        return self.call("POST", "conversations", body)

    def update_conversation(self, conversation_id: str, set: dict | None = None, omit: list | None = None) -> dict:
        """Set title, selected_id, thread_id, host_id or messages (any JSON value for the first three),
        or leave title, selected_id or thread_id out of the view."""
        return self.call("POST", "conversations/update",
                         {"conversation_id": conversation_id, "set": set or {}, "omit": omit or []})

    def jobs(self, command_id: str | None = None) -> list[dict]:
        return self.call("GET", "jobs", query={"command_id": command_id} if command_id else None)["jobs"]

    def set_job_state(self, command_id: str, state: str | None) -> dict:
        """None: the job is listed without a state."""
        return self.call("POST", "jobs/state", {"command_id": command_id, "state": state})

    def tasks(self, command_id: str | None = None) -> list[dict]:
        """Every submission that reached a conversation, with what its check found."""
        return self.call("GET", "tasks", query={"command_id": command_id} if command_id else None)["tasks"]

    def command_fault(self, fault: str = "", times: int = 1, status: int = 503) -> dict:
        """What the next `times` accepted submissions get instead of their answer: "server_error",
        "drop", "other_id", or "" for none."""
        return self.call("POST", "commands/fault", {"fault": fault, "times": times, "status": status})

    # ----- the relay and the pulse

    def relay_sessions(self, device_id: str | None = None) -> list[dict]:
        return self.call("GET", "relay/sessions", query={"device_id": device_id} if device_id else None)["sessions"]

    def relay_frames(self, **query) -> list[dict]:
        """Frames either way; filters: session, direction ("in"/"out"), type, since."""
        return self.call("GET", "relay/frames", query=query or None)["frames"]

    def relay_jobs(self, **query) -> list[dict]:
        """Commands sent and the job states answered; filters: session, job_id."""
        return self.call("GET", "relay/jobs", query=query or None)["jobs"]

    def relay_command(self, session: int | None = None, **fields) -> dict:
        """A command frame (a status request by default) to the session, or to the newest ready one;
        fields: device_id, job_id, command_id, sender_id, text, set {key: value}, omit [key]."""
        return self.call("POST", "relay/command", {"session": session, **fields})

    def relay_send(self, session: int | None = None, *, frame: dict | None = None, raw: str | None = None,
                   size: int | None = None, device_id: str | None = None) -> dict:
        body = {"session": session, "device_id": device_id}
        body.update({k: v for k, v in (("frame", frame), ("raw", raw), ("size", size)) if v is not None})
        return self.call("POST", "relay/send", body)

    def relay_close(self, session: int | None = None, code: int = 1000, reason: str = "",
                    device_id: str | None = None) -> dict:
        return self.call("POST", "relay/close", {"session": session, "device_id": device_id, "code": code,
                                                 "reason": reason})

    def relay_cut(self, session: int | None = None, device_id: str | None = None, partial: bool = True) -> dict:
        """Ends the session's connection abruptly (by default after the beginning of a text frame): a
        TCP reset, no close frame. A frame sent before the call reaches the device whole first."""
        return self.call("POST", "relay/cut", {"session": session, "device_id": device_id, "partial": partial})

    def relay_challenge(self, mode: str = "auto", fault: str = "", override: dict | None = None) -> dict:
        """How the relay challenges from now on (until reset): mode auto/always/never, a fault, an override."""
        return self.call("POST", "relay/challenge", {"mode": mode, "fault": fault, "override": override or {}})

    def relay_wait_job(self, job_id: str, states=FINAL_STATES, timeout: float = 10) -> dict:
        """Polls until the job's last state is one of `states`."""
        deadline = time.monotonic() + timeout
        while True:
            jobs = self.relay_jobs(job_id=job_id)
            if jobs and jobs[0]["state"] in states:
                return jobs[0]
            if time.monotonic() > deadline:
                raise TimeoutError(f"job {job_id}: {jobs[0]['states'] if jobs else 'unknown'}")
            time.sleep(0.05)

    def relay_wait_session(self, device_id: str | None = None, phase: str = "ready", timeout: float = 10) -> dict:
        """Polls until the newest session (of the device) reaches `phase`."""
        deadline = time.monotonic() + timeout
        while True:
            sessions = self.relay_sessions(device_id)
            if sessions and sessions[-1]["phase"] == phase:
                return sessions[-1]
            if time.monotonic() > deadline:
                raise TimeoutError(f"relay session: {sessions[-1] if sessions else 'none'}")
            time.sleep(0.05)

    def relay_status(self, device_id: str, command_id: str | None = None, timeout: float = 30) -> dict:
        """Sends a status command to the device's newest ready session and returns the job once its
        state is completed, failed or unknown. LookupError: no ready session; TimeoutError: no final
        state in time; ConnectionError: the session closed first."""
        sid = self._ready_session(device_id)
        sent = self.relay_command(sid, command_id=command_id)
        return self._wait_final_job(sid, sent["frame"]["job_id"], timeout)

    def relay_youtube_command(self, session: int | None = None, **fields) -> dict:
        """A YouTube command to the session, or to the newest ready one; fields: video_id, query,
        issued_at, expires_at, and those of relay_command but text."""
        return self.call("POST", "relay/youtube", {"session": session, **fields})

    def relay_youtube(self, device_id: str, video_id: str | None = None, query: str | None = None,
                      command_id: str | None = None, timeout: float = 30) -> dict:
        """Sends a YouTube command (a video id or a search text) to the device's newest ready session
        and returns the job once it is final; raises as relay_status does."""
        sid = self._ready_session(device_id)
        sent = self.relay_youtube_command(sid, video_id=video_id, query=query, command_id=command_id)
        return self._wait_final_job(sid, sent["frame"]["job_id"], timeout)

    def relay_desktop_command(self, session: int | None = None, **fields) -> dict:
        """A desktop command signed by the main device to the session, or to the newest ready one;
        fields: device_id, action, value, fault, command_id, issued, expires, job_id, set, omit.
        Returns {"session", "frame", "intent"}."""
        return self.call("POST", "relay/desktop", {"session": session, **fields})

    def relay_desktop(self, device_id: str, action: str, value: str = "", fault: str = "",
                      timeout: float = 30) -> dict:
        """Sends a signed desktop command (with a main device fault when asked) to the device's newest
        ready session and returns the job once it is final; raises as relay_status does."""
        sid = self._ready_session(device_id)
        sent = self.relay_desktop_command(sid, action=action, value=value, fault=fault)
        return self._wait_final_job(sid, sent["frame"]["job_id"], timeout)

    def _ready_session(self, device_id: str) -> int:
        sessions = self.relay_sessions(device_id)
        ready = [x for x in sessions if x["phase"] == "ready"]
        if not ready:
            newest = f" (newest: {sessions[-1]['phase']}, {sessions[-1]['close_reason'] or 'open'})" if sessions else ""
            raise LookupError(f"device {device_id} has no ready relay session{newest}")
        return ready[-1]["id"]

    def _wait_final_job(self, session: int, job_id: str, timeout: float) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            # Job states are recorded before the close that follows them, so look at the session first.
            still_open = any(x["id"] == session and x["closed"] is None for x in self.relay_sessions())
            jobs = self.relay_jobs(session=session, job_id=job_id)
            if not jobs:
                raise LookupError(f"job {job_id} is no longer recorded (the stand-in was reset)")
            if jobs[0]["state"] in FINAL_STATES:
                return jobs[0]
            last = jobs[0]["state"] or "none"
            if not still_open:
                raise ConnectionError(f"relay session {session} closed before job {job_id} ended (last state: {last})")
            if time.monotonic() > deadline:
                raise TimeoutError(f"job {job_id}: no final state within {timeout:g} s (last state: {last})")
            time.sleep(0.05)

    def pulses(self, device_id: str | None = None) -> list[dict]:
        return self.call("GET", "pulses", query={"device_id": device_id} if device_id else None)["pulses"]

    def shutdown(self) -> None:
        self.call("POST", "shutdown")


class ThreadedService(Control):
    """A stand-in on its own event loop in a daemon thread of this process."""

    def __init__(self, port: int = 0, ca_dir=None, state_file=None, access_ttl: int = 3600,
                 settings: dict | None = None):
        self._args = dict(ca_dir=ca_dir, state_file=state_file, access_ttl=access_ttl, settings=settings)
        self._want_port = port
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._service: DevService | None = None
        super().__init__(0)

    def start(self) -> "ThreadedService":
        started = threading.Event()
        failure: list[BaseException] = []

        def run():
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                self._service = DevService(**self._args)
                self.port = loop.run_until_complete(self._service.start(self._want_port))
            except BaseException as e:  # handed to the starting thread
                failure.append(e)
                started.set()
                loop.close()
                return
            started.set()
            loop.run_until_complete(self._service.stop_requested.wait())
            loop.run_until_complete(self._service.close())
            loop.close()

        self._thread = threading.Thread(target=run, name="devservice", daemon=True)
        self._thread.start()
        started.wait(60)
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        if self._thread.is_alive() and self._loop is not None and not self._loop.is_closed():
            try:
                self._loop.call_soon_threadsafe(self._service.stop_requested.set)
            except RuntimeError:
                pass  # the loop closed in between
        self._thread.join(30)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def start_in_thread(**kwargs) -> ThreadedService:
    return ThreadedService(**kwargs).start()


class ProcessService(Control):
    """A stand-in in a child process, found through its ready file."""

    def __init__(self, proc: subprocess.Popen, ready: dict, ready_file: Path):
        super().__init__(ready["port"])
        self.proc, self.ready, self.ready_file = proc, ready, ready_file

    def stop(self, timeout: float = 15) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def read_ready(ready_file: Path, proc: subprocess.Popen | None = None, timeout: float = 30) -> dict:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return json.loads(Path(ready_file).read_text())
        except (OSError, ValueError):
            pass
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"devservice exited with {proc.returncode} before it was ready")
        time.sleep(0.05)
    raise TimeoutError(f"no ready file {ready_file} after {timeout} s")


def spawn(*args: str, ready_file=None, port: int = 0, ca_dir=None) -> ProcessService:
    """Starts `python -m devservice start` with extra CLI arguments and waits until it listens."""
    ready_file = Path(ready_file or tempfile.mktemp(prefix="devservice-", suffix=".json"))
    cmd = [sys.executable, "-m", "devservice", "start", "--port", str(port), "--ready-file", str(ready_file)]
    if ca_dir is not None:
        cmd += ["--ca-dir", str(ca_dir)]
    env = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)}
    proc = subprocess.Popen(cmd + list(args), env=env, stdout=subprocess.DEVNULL)
    try:
        return ProcessService(proc, read_ready(ready_file, proc), ready_file)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
