"""The owner's main device as a file peer: the file commands it has the stand-in sign and send
through the relay, and the checks it makes before it trusts their results."""

from __future__ import annotations

import hashlib
from collections.abc import Callable

from .encoding import std_b64, std_b64_encode
from .receipts import file_args_text, open_file_job
from .state import new_id

CHUNK_LIMIT = 4096  # the most one "file.read" gives


class FileResultError(ValueError):
    """Verified file results that do not fit together (pages of one listing, chunks of one file)."""


class FilePeer:
    """Inherited by Control, whose relay calls (devices, relay_desktop_command, relay_send,
    _ready_session, _wait_final_job) carry the commands: tests drive the stand-in and play the
    owner's device through one object."""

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

    # ----- reading: listings, searches and whole files

    def list_folder(self, device_id: str, resource: str, path: str = "", limit: int = 0, query: str = "",
                    timeout: float = 30) -> tuple[list[dict], int]:
        """(every item of a folder, the number of pages), paging with "after" until "page_complete".
        FileResultError when pages repeat a name, go back in name order or stop moving on."""
        return _page_through(lambda after: self.relay_file(device_id, "file.list", {
            "resource": resource, "path": path, "limit": limit, "query": query, "after": after}, timeout),
            "name", "name order")

    def search_tree(self, device_id: str, resource: str, path: str = "", query: str = "", limit: int = 0,
                    timeout: float = 30) -> tuple[list[dict], int, int]:
        """(every item found, the number of pages, "visited") of a recursive
        "file.search", paging with "after" (the last path) until "page_complete". FileResultError when
        a page repeats a path, is not in strictly increasing byte order of paths after the cursor,
        names a path outside the folder, gives an "after" other than its last path, is not marked
        recursive, is empty without being the last, or reads another number of entries than the pages
        before it (every page walks the whole tree)."""
        visited = None

        def same_walk(page: dict, number: int) -> None:
            nonlocal visited
            if page.get("recursive") is not True:
                raise FileResultError(f"page {number} is not marked recursive: {page.get('recursive')!r}")
            if type(page.get("visited")) is not int or page["visited"] < 0:
                raise FileResultError(f"page {number}: visited {page.get('visited')!r} is not a count")
            if visited is not None and page["visited"] != visited:
                raise FileResultError(f"page {number}: visited {page['visited']}, the pages before {visited}")
            visited = page["visited"]

        items, pages = _page_through(lambda after: self.relay_file(device_id, "file.search", {
            "resource": resource, "path": path, "query": query, "limit": limit, "after": after,
            "recursive": True}, timeout), "path", "strictly increasing path order", path, same_walk)
        return items, pages, visited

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


def _expect(action: str, result: dict, **fields) -> dict:
    """The result, once its members named in `fields` hold those values (FileResultError otherwise)."""
    wrong = {k: result.get(k) for k, v in fields.items() if result.get(k) != v or type(result.get(k)) is not type(v)}
    if wrong:
        raise FileResultError(f"{action}: {wrong}, expected {fields}")
    return result


def _page_through(fetch: Callable[[str], dict], key: str, order: str, folder: str | None = None,
                  check: Callable[[dict, int], None] | None = None) -> tuple[list[dict], int]:
    """(every item, the number of pages) of a listing paged with "after" (the `key` of the last
    item) until "page_complete"; `fetch(after)` gives one page. FileResultError when a page repeats
    a key, is not in strictly increasing byte order of keys after the cursor (`order` names that
    order), has a path outside `folder` (when given), gives an "after" other than its last key,
    fails `check(page, its number)` or is empty without being the last."""
    items: list[dict] = []
    after, pages = "", 0
    inside = folder + "/" if folder else ""
    while True:
        page = fetch(after)
        pages += 1
        keys = [item[key] for item in page["items"]]
        if not all(isinstance(k, str) for k in keys):
            raise FileResultError(f"page {pages} has a {key} that is not text: {keys}")
        seen = {item[key] for item in items}
        repeated = sorted(seen.intersection(keys)) + sorted({k for k in keys if keys.count(k) > 1} - seen)
        if repeated:
            raise FileResultError(f"page {pages} repeats {repeated}")
        chain = [after.encode()] + [k.encode() for k in keys]
        if any(a >= b for a, b in zip(chain, chain[1:])):
            raise FileResultError(f"page {pages} is not in {order} after {after!r}: {keys}")
        if folder is not None:
            outside = [k for k in keys if not k.startswith(inside)]
            if outside:
                raise FileResultError(f"page {pages} has paths outside {folder!r}: {outside}")
        if page["after"] != (keys[-1] if keys else ""):
            raise FileResultError(f"page {pages}: after {page['after']!r}, last {key} {keys[-1:]}")
        if check is not None:
            check(page, pages)
        items += page["items"]
        if page["page_complete"]:
            return items, pages
        if not keys:
            raise FileResultError(f"page {pages} is empty and not complete: paging would never end")
        after = page["after"]
