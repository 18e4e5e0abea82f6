"""Python API for tests: start a stand-in (in a thread or as a process) and drive it
through its control API."""

from __future__ import annotations

import asyncio
import hashlib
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

from .encoding import std_b64, std_b64_encode
from .receipts import file_args_text, open_file_job
from .relay import FINAL_STATES
from .server import BASE_PATH, DevService
from .state import new_id

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
CHUNK_LIMIT = 4096  # the most one "file.read" gives


class ControlError(RuntimeError):
    def __init__(self, status: int, message: str):
        super().__init__(f"{status}: {message}")
        self.status = status


class FileResultError(ValueError):
    """Verified file results that do not fit together (pages of one listing, chunks of one file)."""


class Control:
    """The control API of a running stand-in, over plain HTTP on loopback."""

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

    # ----- file commands: desktop intents whose value is the argument text

    def device_public_key(self, device_id: str) -> str:
        """The key the device bound at sign-in, which signs its file receipts."""
        for dev in self.devices():
            if dev["id"] == device_id:
                if not dev.get("public_key"):
                    raise LookupError(f"device {device_id} signed in without a key: it cannot sign receipts")
                return dev["public_key"]
        raise LookupError(f"no device {device_id}")

    def relay_file_job(self, device_id: str, action: str, args: dict | str,
                       timeout: float = 30) -> tuple[dict, dict]:
        """Sends a file command (`args` as in `file_args_text`) to the device's newest ready session and
        returns (the control answer: "frame", "intent"; the final job) without judging the answer;
        raises as relay_status does."""
        value = file_args_text(args)
        sid = self._ready_session(device_id)
        sent = self.relay_desktop_command(sid, action=action, value=value)
        return sent, self._wait_final_job(sid, sent["frame"]["job_id"], timeout)

    def relay_file(self, device_id: str, action: str, args: dict | str, timeout: float = 30) -> dict:
        """The verified file result of one file command. FileCommandError (with .code and .state) for a
        refusal, a failed record or an unknown outcome; ReceiptRejected for a receipt that is not the
        device's signed answer to this command; raises as relay_status does otherwise."""
        return self._file(device_id, action, args, timeout)[1]

    def _file(self, device_id: str, action: str, args: dict | str, timeout: float) -> tuple[dict, dict]:
        """(the control answer, the verified file result) of one file command."""
        key = self.device_public_key(device_id)
        sent, job = self.relay_file_job(device_id, action, args, timeout)
        return sent, open_file_job(job, sent, device_id, key)

    def relay_file_resend(self, device_id: str, sent: dict, timeout: float = 30, job_id: str | None = None) -> dict:
        """Sends the command frame of `sent` (a control answer of relay_file_job or
        relay_desktop_command) once more, unchanged but for its job id (a fresh one unless given), to
        the device's newest ready session, as the main device retries a command whose answer it never
        got; returns the final job. The command id, text, intent and security are the very ones sent
        before, so the PC must answer from its journal. Raises as relay_status does."""
        sid = self._ready_session(device_id)
        frame = {**sent["frame"], "job_id": job_id or new_id("job")}
        self.relay_send(sid, frame=frame)
        return self._wait_final_job(sid, frame["job_id"], timeout)

    def resend_file(self, device_id: str, sent: dict, timeout: float = 30) -> dict:
        """The verified file result of resending `sent` (see relay_file_resend); raises as relay_file
        does, FileCommandError with record_state "attempted" when the PC's journal cannot tell."""
        key = self.device_public_key(device_id)
        job = self.relay_file_resend(device_id, sent, timeout)
        return open_file_job(job, sent, device_id, key)

    def list_folder(self, device_id: str, resource: str, path: str = "", limit: int = 0, query: str = "",
                    timeout: float = 30) -> tuple[list[dict], int]:
        """(every item of a folder, the number of pages), paging with "after" until "page_complete".
        FileResultError when pages repeat a name, go back in name order or stop moving on."""
        items: list[dict] = []
        after, pages = "", 0
        while True:
            page = self.relay_file(device_id, "file.list", {"resource": resource, "path": path, "limit": limit,
                                                            "query": query, "after": after}, timeout)
            pages += 1
            names = [item["name"] for item in page["items"]]
            seen = {item["name"] for item in items}
            repeated = sorted(seen.intersection(names)) + sorted({n for n in names if names.count(n) > 1} - seen)
            if repeated:
                raise FileResultError(f"page {pages} repeats {repeated}")
            if any(n.encode() <= after.encode() for n in names) or names != sorted(names, key=str.encode):
                raise FileResultError(f"page {pages} is not in name order after {after!r}: {names}")
            if page["after"] != (names[-1] if names else ""):
                raise FileResultError(f"page {pages}: after {page['after']!r}, last name {names[-1:]}")
            items += page["items"]
            if page["page_complete"]:
                return items, pages
            if not names:
                raise FileResultError(f"page {pages} is empty and not complete: paging would never end")
            after = page["after"]

    def read_file(self, device_id: str, resource: str, path: str, timeout: float = 30) -> bytes:
        """A file's content read as the owner's device reads it: its version from "file.stat", chunks
        from offset 0 following "next" until it reaches "size", each chunk's digest checked, and the
        whole checked against "file.hash" of the same version. FileResultError when they disagree."""
        where = {"resource": resource, "path": path}
        stat = self.relay_file(device_id, "file.stat", where, timeout)
        if stat["directory"]:
            raise FileResultError(f"{path!r} is a directory")
        version, size = stat["version"], stat["size"]
        content, offset = bytearray(), 0
        while True:
            chunk = self.relay_file(device_id, "file.read", {**where, "expected_version": version, "offset": offset},
                                    timeout)
            data = std_b64(chunk["data"], None)
            if data is None or len(data) > CHUNK_LIMIT:
                raise FileResultError(f"chunk at {offset}: data is not canonical standard base64 of at most "
                                      f"{CHUNK_LIMIT} bytes")
            if chunk["chunk_sha256"] != hashlib.sha256(data).hexdigest():
                raise FileResultError(f"chunk at {offset}: chunk_sha256 is not the digest of its data")
            expected = {"offset": offset, "next": offset + len(data), "size": size, "version": version}
            wrong = {k: chunk[k] for k, v in expected.items() if chunk[k] != v}
            if wrong:
                raise FileResultError(f"chunk at {offset}: {wrong}, expected {expected}")
            content += data
            offset = chunk["next"]
            if offset == size:
                break
            if not data:
                raise FileResultError(f"chunk at {offset} is empty before the end ({size} bytes)")
        self._check_hash(device_id, where, version, content, timeout)
        return bytes(content)

    def _check_hash(self, device_id: str, where: dict, version: str, content: bytes, timeout: float) -> None:
        """FileResultError unless "file.hash" of that version is the digest and size of `content`."""
        whole = self.relay_file(device_id, "file.hash", {**where, "expected_version": version}, timeout)
        digest = hashlib.sha256(content).hexdigest()
        if (whole["sha256"], whole["size"], whole["version"]) != (digest, len(content), version):
            raise FileResultError(f"file.hash {whole} disagrees with the content ({len(content)} bytes, {digest}, "
                                  f"version {version})")

    # ----- commands that change files

    def make_folder(self, device_id: str, resource: str, path: str, timeout: float = 30) -> dict:
        """"file.mkdir": {"created": true, "path"}."""
        where = {"resource": resource, "path": path}
        return _expect("file.mkdir", self.relay_file(device_id, "file.mkdir", where, timeout),
                       created=True, path=path)

    def move_entry(self, device_id: str, resource: str, path: str, expected_version: str, destination: str,
                   destination_resource: str | None = None, timeout: float = 30) -> dict:
        """"file.move" (into the same resource unless told): {"moved": true, "destination"}."""
        args = {"resource": resource, "path": path, "expected_version": expected_version,
                "destination_resource": destination_resource or resource, "destination": destination}
        return _expect("file.move", self.relay_file(device_id, "file.move", args, timeout),
                       moved=True, destination=destination)

    def copy_entry(self, device_id: str, resource: str, path: str, expected_version: str, destination: str,
                   destination_resource: str | None = None, timeout: float = 30) -> dict:
        """"file.copy": a file gives {"copied": true, "size", "sha256", "destination"}, a folder
        {"copied": true, "files", "size", "tree_sha256"} (see tree_digest)."""
        args = {"resource": resource, "path": path, "expected_version": expected_version,
                "destination_resource": destination_resource or resource, "destination": destination}
        result = self.relay_file(device_id, "file.copy", args, timeout)
        if "tree_sha256" in result:
            return _expect("file.copy", result, copied=True)
        return _expect("file.copy", result, copied=True, destination=destination)

    def trash_entry(self, device_id: str, resource: str, path: str, expected_version: str,
                    timeout: float = 30) -> str:
        """"file.trash"; returns the trash id, which must be the command's id."""
        args = {"resource": resource, "path": path, "expected_version": expected_version}
        sent, result = self._file(device_id, "file.trash", args, timeout)
        _expect("file.trash", result, trashed=True, trash_id=sent["intent"]["id"], path=path)
        return result["trash_id"]

    def restore_entry(self, device_id: str, resource: str, path: str, trash_id: str, timeout: float = 30) -> dict:
        """"file.restore" of what trash_entry put away: {"restored": true, "path"}."""
        args = {"resource": resource, "path": path, "trash_id": trash_id}
        return _expect("file.restore", self.relay_file(device_id, "file.restore", args, timeout),
                       restored=True, path=path)

    def search_tree(self, device_id: str, resource: str, path: str = "", query: str = "", limit: int = 0,
                    timeout: float = 30) -> tuple[list[dict], int, int]:
        """(every item found, the number of pages, "visited") of a recursive
        "file.search", paging with "after" (the last path) until "page_complete". FileResultError when
        a page repeats a path, is not in strictly increasing byte order of paths after the cursor,
        names a path outside the folder, gives an "after" other than its last path, is not marked
        recursive, is empty without being the last, or reads another number of entries than the pages
        before it (every page walks the whole tree)."""
        items: list[dict] = []
        after, pages, visited = "", 0, None
        inside = path + "/" if path else ""
        while True:
            page = self.relay_file(device_id, "file.search", {
                "resource": resource, "path": path, "query": query, "limit": limit, "after": after,
                "recursive": True}, timeout)
            pages += 1
            paths = [item["path"] for item in page["items"]]
            seen = {item["path"] for item in items}
            repeated = sorted(seen.intersection(paths)) + sorted({p for p in paths if paths.count(p) > 1} - seen)
            if repeated:
                raise FileResultError(f"page {pages} repeats {repeated}")
            keys = [after.encode()] + [p.encode() for p in paths]
            if any(a >= b for a, b in zip(keys, keys[1:])):
                raise FileResultError(f"page {pages} is not in strictly increasing path order after {after!r}: {paths}")
            outside = [p for p in paths if not p.startswith(inside)]
            if outside:
                raise FileResultError(f"page {pages} has paths outside {path!r}: {outside}")
            if page["after"] != (paths[-1] if paths else ""):
                raise FileResultError(f"page {pages}: after {page['after']!r}, last path {paths[-1:]}")
            if page.get("recursive") is not True:
                raise FileResultError(f"page {pages} is not marked recursive: {page.get('recursive')!r}")
            if type(page.get("visited")) is not int or page["visited"] < 0:
                raise FileResultError(f"page {pages}: visited {page.get('visited')!r} is not a count")
            if visited is not None and page["visited"] != visited:
                raise FileResultError(f"page {pages}: visited {page['visited']}, the pages before {visited}")
            visited = page["visited"]
            items += page["items"]
            if page["page_complete"]:
                return items, pages, visited
            if not paths:
                raise FileResultError(f"page {pages} is empty and not complete: paging would never end")
            after = page["after"]

    def upload_file(self, device_id: str, resource: str, path: str, content: bytes, chunk: int = CHUNK_LIMIT,
                    resume: bool = False, timeout: float = 30) -> str:
        """Writes `content` to a new file with "file.write" chunks of at most `chunk` bytes, as a peer
        uploads: offset 0 first (which creates the file), then each chunk at the "offset" and with the
        "version" the previous answer gave; empty content is one empty chunk. Each answer must say
        "written" = the chunk's length, "offset" = where the next chunk starts and "chunk_sha256" = the
        chunk's digest; at the end "file.hash" of the final version must be the content's digest.
        Returns the final version. With `resume`, the file already exists from an upload that
        stopped: its size and version come from "file.stat", its bytes must be the content's prefix
        (checked with "file.hash") and writing goes on from there. FileResultError when an answer
        does not fit."""
        if not 1 <= chunk <= CHUNK_LIMIT:
            raise ValueError(f"chunk is 1..{CHUNK_LIMIT} bytes")
        content = bytes(content)
        where = {"resource": resource, "path": path}
        offset, version = 0, ""
        if resume:
            stat = self.relay_file(device_id, "file.stat", where, timeout)
            if stat["directory"]:
                raise FileResultError(f"{path!r} is a directory")
            offset, version = stat["size"], stat["version"]
            if offset > len(content):
                raise FileResultError(f"{path!r} has {offset} bytes, more than the {len(content)} to upload")
            self._check_hash(device_id, where, version, content[:offset], timeout)
            if offset == 0 and content:
                raise FileResultError(f"{path!r} exists and is empty: writing at offset 0 would not continue it")
            if offset == len(content):
                return version
        while True:
            data = content[offset:offset + chunk]
            digest = hashlib.sha256(data).hexdigest()
            args = {**where, "offset": offset, "data": std_b64_encode(data), "sha256": digest}
            if offset:
                args["expected_version"] = version
            answer = self.relay_file(device_id, "file.write", args, timeout)
            expected = {"written": len(data), "offset": offset + len(data), "chunk_sha256": digest}
            wrong = {k: answer.get(k) for k, v in expected.items() if answer.get(k) != v}
            if wrong or not isinstance(answer.get("version"), str) or not answer["version"]:
                raise FileResultError(f"write at {offset}: {wrong or {'version': answer.get('version')}}, "
                                      f"expected {expected} and a version")
            offset, version = answer["offset"], answer["version"]
            if offset == len(content):
                break
        self._check_hash(device_id, where, version, content, timeout)
        return version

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


def _expect(action: str, result: dict, **fields) -> dict:
    """The result, once its members named in `fields` hold those values (FileResultError otherwise)."""
    wrong = {k: result.get(k) for k, v in fields.items() if result.get(k) != v or type(result.get(k)) is not type(v)}
    if wrong:
        raise FileResultError(f"{action}: {wrong}, expected {fields}")
    return result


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
