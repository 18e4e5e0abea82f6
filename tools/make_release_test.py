"""A release made again into the folder of an earlier one: exactly the new files, each whole."""
from __future__ import annotations

import importlib.machinery
import importlib.util
import json
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

MAKE = Path(__file__).with_name("make-release")
CLIENT, LAUNCHER, ENVELOPE = "VELKORAN-Win7.exe", "VELKORAN-Win7-ADMIN.exe", "release-signed.json"


@pytest.fixture(scope="module")
def key(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("key") / "private.pem"
    pem = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    path.write_bytes(pem)
    return path


def programs(folder: Path, seed: int) -> tuple[Path, Path]:
    folder.mkdir(parents=True, exist_ok=True)
    made = []
    for name in (CLIENT, LAUNCHER):
        path = folder / name
        path.write_bytes(bytes([seed, len(name)]) * 40_000)
        made.append(path)
    return made[0], made[1]


def make(key: Path, client: Path, launcher: Path, out: Path) -> None:
    subprocess.run(["/usr/bin/python3", str(MAKE), "--client", str(client), "--launcher", str(launcher),
                    "--version", "0.8.1", "--build", "12", "--base", "http://127.0.0.1:8787/x/",
                    "--key", str(key), "--out", str(out)], check=True, capture_output=True, timeout=60)


def test_a_release_made_again_replaces_the_earlier_one_and_nothing_else_is_left(key, tmp_path):
    out = tmp_path / "out"
    make(key, *programs(tmp_path / "first", 1), out)
    (out / "VELKORAN-Win7" / "stale.txt").write_bytes(b"from an earlier tool")
    (out / "channel" / "old").mkdir()
    client, launcher = programs(tmp_path / "second", 2)

    make(key, client, launcher, out)

    person, channel = out / "VELKORAN-Win7", out / "channel"
    assert sorted(p.name for p in person.iterdir()) == sorted([CLIENT, LAUNCHER, ENVELOPE])
    assert (person / CLIENT).read_bytes() == client.read_bytes()
    payload = json.loads((channel / "release.json").read_bytes())
    assert sorted(p.name for p in channel.iterdir()) == sorted(
        [ENVELOPE, "release.json", f"{payload['sha256']}.zip"])
    assert (person / ENVELOPE).read_bytes() == (channel / ENVELOPE).read_bytes()


def test_every_step_of_a_remake_leaves_each_program_whole(tmp_path, monkeypatch):
    """What an end-to-end run reads while another run of the same checkout makes the release:
    checked after every step that changes the folder."""
    loader = importlib.machinery.SourceFileLoader("make_release", str(MAKE))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    folder = tmp_path / "VELKORAN-Win7"
    old = {CLIENT: b"old client" * 9000, LAUNCHER: b"old launcher" * 9000}
    new = {CLIENT: b"new client" * 9000, LAUNCHER: b"new launcher" * 9000, ENVELOPE: b"{}"}
    module.fill(folder, {**old, "stale.txt": b"x"})
    steps = []

    def whole_after(step):
        def checked(*args, **kwargs):
            result = step(*args, **kwargs)
            steps.append(step.__name__)
            for name in (CLIENT, LAUNCHER):
                path = folder / name
                assert path.exists(), f"{name} missing after {step.__name__}"
                assert path.read_bytes() in (old[name], new[name]), f"{name} partial"
            return result
        return checked

    for owner, name in ((Path, "write_bytes"), (Path, "unlink"), (Path, "mkdir"),
                        (module.os, "replace"), (module.shutil, "rmtree")):
        monkeypatch.setattr(owner, name, whole_after(getattr(owner, name)))
    module.fill(folder, new)

    assert "replace" in steps
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == new
