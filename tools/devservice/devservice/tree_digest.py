"""The digest a folder copy reports as "tree_sha256", and the same digest computed over a local folder.

One line per copied file, in copy order: the file's path inside the copied folder (beginning with "/",
"/"-separated), a zero byte, its SHA-256 as 64 lowercase hex digits, a line feed; the digest is the
SHA-256 of those lines. Folders add no line, so a tree of empty folders gives the digest of empty input.
"""

from __future__ import annotations

import hashlib
import os
import re
from collections.abc import Callable, Iterable, Iterator

TRASH_PREFIX = ".velkoran-trash"  # the PC's trash folder: never listed, never copied
_HEX = re.compile(r"[0-9a-f]{64}")


def tree_digest(files: Iterable[tuple[str, bytes | str]]) -> str:
    """The tree digest of (relative path beginning with "/", the content as bytes or its SHA-256 as
    64 lowercase hex digits) pairs, in the order given."""
    h = hashlib.sha256()
    for path, content in files:
        if not isinstance(path, str) or not path.startswith("/") or "\0" in path or "\n" in path:
            raise ValueError(f"not a relative path beginning with '/': {path!r}")
        if isinstance(content, (bytes, bytearray, memoryview)):
            digest = hashlib.sha256(content).hexdigest()
        elif isinstance(content, str) and _HEX.fullmatch(content):
            digest = content
        else:
            raise ValueError(f"{path}: neither bytes nor a lowercase hex SHA-256: {content!r}")
        h.update(path.encode("utf-8") + b"\0" + digest.encode("ascii") + b"\n")
    return h.hexdigest()


def scan_tree(root: str | os.PathLike, order: Callable[[str], object] | None = None) -> Iterator[tuple[str, str]]:
    """(relative path, SHA-256 hex) of each file under `root` in copy order: depth-first, entries in
    the order os.scandir returns them (or sorted by `order` of their names, for a PC whose volume
    lists a folder in another order than this one), a subfolder's files at the subfolder's place. Names whose
    lower-case form begins with ".velkoran-trash" are skipped at every level; links (and anything
    that is neither a plain file nor a plain folder) are neither followed nor hashed."""
    def walk(folder: str, prefix: str) -> Iterator[tuple[str, str]]:
        with os.scandir(folder) as entries:
            listed = list(entries)  # the enumeration's order, before descending
        if order is not None:
            listed.sort(key=lambda entry: order(entry.name))
        for entry in listed:
            if entry.name.lower().startswith(TRASH_PREFIX) or entry.is_symlink():
                continue
            relative = f"{prefix}/{entry.name}"
            if entry.is_dir(follow_symlinks=False):
                yield from walk(entry.path, relative)
            elif entry.is_file(follow_symlinks=False):
                yield relative, _file_sha256(entry.path)

    return walk(os.fspath(root), "")


def folder_tree_digest(root: str | os.PathLike, order: Callable[[str], object] | None = None) -> str:
    """The tree digest a copy of the local folder `root` should report (`order` as for scan_tree)."""
    return tree_digest(scan_tree(root, order))


def _file_sha256(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()
