"""The update channel: signed release envelopes per architecture and release archives by their
SHA-256, published from a directory that a release build fills, and served faulty on demand."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import re
import time
from pathlib import Path

from aiohttp import web
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

CHANNEL_PREFIX = "api/desktop-updates/"
ENVELOPE_NAME = "release-signed.json"
ENVELOPE_LIMIT = 2 * 1024 * 1024
LATEST = re.compile(r"windows7-([A-Za-z0-9_]+)/control/latest\.json")
ARTIFACT = re.compile(r"artifacts/([0-9a-f]{64})\.zip")
RELEASE_FIELDS = ("schema", "platform", "arch", "role", "version", "build", "min_build", "expires",
                  "sha256", "size", "url", "files")
# What a faulty channel can serve instead of the published release.
SIGNED_FAULTS = ("expired", "min_build_above", "url_query")
BODY_FAULTS = ("oversize", "truncated", "endless")
FAULTS = SIGNED_FAULTS + BODY_FAULTS


def release_json(release: dict) -> bytes:
    """The payload bytes: the release's fields in their declared order, compact."""
    missing = [k for k in RELEASE_FIELDS if k not in release]
    extra = [k for k in release if k not in RELEASE_FIELDS]
    if missing or extra:
        raise ValueError(f"release fields: missing {missing}, unknown {extra}")
    ordered = {k: release[k] for k in RELEASE_FIELDS}
    return json.dumps(ordered, separators=(",", ":"), ensure_ascii=False).encode()


def load_private_key(path: Path):
    return serialization.load_pem_private_key(Path(path).read_bytes(), password=None)


def sign_envelope(payload: bytes, private_key) -> bytes:
    """The envelope over the payload bytes: RSASSA-PKCS1-v1_5 with SHA-256."""
    signature = private_key.sign(payload, padding.PKCS1v15(), hashes.SHA256())
    return json.dumps({"payload": base64.b64encode(payload).decode(),
                       "signature": base64.b64encode(signature).decode()},
                      separators=(",", ":")).encode()


def open_envelope(envelope: bytes) -> dict:
    """The release inside an envelope, unchecked (the stand-in only rewrites its own)."""
    return json.loads(base64.b64decode(json.loads(envelope)["payload"]))


class UpdateChannel:
    def __init__(self):
        self.envelopes: dict[str, bytes] = {}  # architecture → envelope bytes
        self.archives: dict[str, bytes] = {}   # SHA-256 → archive bytes
        self.private_key = None
        self.fault = ""
        self.served: list[dict] = []

    def reset(self) -> None:
        self.envelopes.clear()
        self.archives.clear()
        self.private_key = None
        self.fault = ""
        self.served.clear()

    def publish(self, directory: str, key: str | None = None) -> dict:
        """Takes the directory's envelope and the archive that it names; `key` (the release's
        private key) lets the channel sign the faulty envelopes too."""
        folder = Path(directory)
        envelope = (folder / ENVELOPE_NAME).read_bytes()
        release = open_envelope(envelope)
        archive = (folder / f"{release['sha256']}.zip").read_bytes()
        return self._publish(envelope, release, archive, key)

    def sign_and_publish(self, release: dict, archive: bytes, key: str) -> dict:
        """Signs the release with `key` and serves it with its archive, as a release build would
        have published them."""
        envelope = sign_envelope(release_json(release), load_private_key(Path(key)))
        return self._publish(envelope, release, archive, key)

    def _publish(self, envelope: bytes, release: dict, archive: bytes, key: str | None) -> dict:
        if hashlib.sha256(archive).hexdigest() != release["sha256"] or len(archive) != release["size"]:
            raise ValueError("the archive does not match the release that names it")
        self.envelopes[release["arch"]] = envelope
        self.archives[release["sha256"]] = archive
        if key:
            self.private_key = load_private_key(Path(key))
        return {"arch": release["arch"], "version": release["version"], "build": release["build"],
                "sha256": release["sha256"], "size": release["size"]}

    def set_fault(self, fault: str) -> dict:
        if fault not in FAULTS + ("",):
            raise ValueError(f"unknown update fault {fault!r}; one of {', '.join(FAULTS)}")
        if fault in SIGNED_FAULTS and self.private_key is None:
            raise ValueError("a signed fault needs the release key: publish with key")
        self.fault = fault
        return {"fault": fault}

    def _faulty(self, envelope: bytes) -> bytes:
        release = open_envelope(envelope)
        if self.fault == "expired":
            release["expires"] = int(time.time()) - 1
        elif self.fault == "min_build_above":
            release["min_build"] = release["build"] + 1
        elif self.fault == "url_query":
            release["url"] += "?v=2"
        return sign_envelope(release_json(release), self.private_key)

    async def serve(self, request: web.Request, path: str) -> web.StreamResponse:
        """Answers a channel address (`path` below the base); 404 for anything unpublished."""
        rest = path[len(CHANNEL_PREFIX):]
        self.served.append({"path": path, "fault": self.fault, "time": time.time(),
                            "user_agent": request.headers.get("User-Agent", ""),
                            "authorization": "Authorization" in request.headers})
        if request.method != "GET":
            return web.json_response({"detail": "method not allowed"}, status=405)
        latest, artifact = LATEST.fullmatch(rest), ARTIFACT.fullmatch(rest)
        if latest and latest.group(1) in self.envelopes:
            body, kind = self.envelopes[latest.group(1)], "application/json"
            if self.fault in SIGNED_FAULTS:
                body = self._faulty(body)
            elif self.fault == "oversize":
                body = body + b" " * (ENVELOPE_LIMIT + 1 - len(body))
        elif artifact and artifact.group(1) in self.archives:
            body, kind = self.archives[artifact.group(1)], "application/zip"
        else:
            return web.json_response({"detail": "not found"}, status=404)
        if self.fault in ("truncated", "endless"):
            return await self._broken(request, body, kind)
        return web.Response(body=body, content_type=kind)

    async def _broken(self, request: web.Request, body: bytes, kind: str) -> web.StreamResponse:
        resp = web.StreamResponse(headers={"Content-Type": kind})
        if self.fault == "truncated":
            # The promised length, then half of it and the end of the connection.
            resp.content_length = len(body)
            await resp.prepare(request)
            await resp.write(body[:len(body) // 2])
            request.transport.close()
            return resp
        # A body without end: the peer must stop reading by itself.
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        block = b" " * 65536
        try:
            while request.transport is not None and not request.transport.is_closing():
                await resp.write(block)
                await asyncio.sleep(0)
        except (ConnectionResetError, RuntimeError):
            pass
        return resp
