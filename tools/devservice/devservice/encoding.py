"""Base64 in the exact spellings the service accepts, shared by sign-in, pairing and the relay."""

from __future__ import annotations

import base64
import binascii


def std_b64(text, length: int | None) -> bytes | None:
    """Standard base64 in its one canonical spelling, of an exact decoded length (None: any)."""
    if not isinstance(text, str):
        return None
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    if base64.b64encode(raw).decode() != text or (length is not None and len(raw) != length):
        return None
    return raw


def std_b64_encode(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


def url_b64(text) -> bytes | None:
    """Unpadded URL-safe base64, canonical spelling only."""
    if not isinstance(text, str) or "=" in text:
        return None
    try:
        raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (binascii.Error, ValueError):
        return None
    if base64.urlsafe_b64encode(raw).decode().rstrip("=") != text:
        return None
    return raw


def url_b64_encode(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")
