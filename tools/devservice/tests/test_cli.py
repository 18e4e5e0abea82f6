"""The background mode that CTest fixtures use: ready file in, stop by ready file out."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from svc_helpers import call
from devservice import spawn
from devservice.client import PACKAGE_ROOT, Control


def cli(*args):
    return subprocess.run([sys.executable, "-m", "devservice", *args], cwd=PACKAGE_ROOT,
                          capture_output=True, text=True, timeout=60)


def test_ready_file_then_stop_by_ready_file(tmp_path, ca_dir):
    ready = tmp_path / "ready.json"
    state = tmp_path / "state.json"
    svc = spawn("--state", str(state), "--https-port", "0", "--account", "bob:password123",
                ready_file=ready, ca_dir=ca_dir)
    try:
        info = json.loads(ready.read_text())
        assert info["pid"] == svc.proc.pid and info["ca_dir"] == str(ca_dir)
        assert Path(info["root_pem"]).read_text().startswith("-----BEGIN CERTIFICATE-----")
        assert info["base"] == f"http://127.0.0.1:{info['port']}/mirvesta/"
        assert {lst["port"] for lst in svc.info()["listeners"]} == {info["port"], info["tls_port"]}
        made = json.loads(cli("account", "carol", "password456", "--ready-file", str(ready)).stdout)
        assert made["username"] == "carol"
        stop = cli("stop", "--ready-file", str(ready))
        assert stop.returncode == 0, stop.stderr
        assert svc.proc.wait(10) == 0 and not ready.exists()
    finally:
        svc.stop()

    # The state file carries the accounts into the next run.
    again = spawn("--state", str(state), ready_file=ready, ca_dir=ca_dir)
    try:
        users = {a["username"] for a in Control(again.port).call("GET", "accounts")["accounts"]}
        assert users == {"bob", "carol"}
        login = call(again.port, "POST", "api/login",
                     body={"username": "carol", "password": "password456", "device_name": "pc", "kind": "host"})
        assert login.status == 200
    finally:
        assert again.stop() == 0


def test_stop_without_a_running_stand_in_is_quiet(tmp_path):
    assert cli("stop", "--ready-file", str(tmp_path / "none.json")).returncode == 0


@pytest.mark.parametrize("host", ["0.0.0.0", "192.168.1.1", "example.com"])
def test_refuses_to_listen_beyond_loopback(host):
    r = cli("start", "--host", host, "--port", "0")
    assert r.returncode == 2 and "non-loopback" in r.stderr


def test_pair_link_then_answer_from_the_command_line(svc):
    from svc_helpers import Device, pair_request, parse_link
    svc.create_account("alice", "password123")
    made = cli("pair-link", "alice", "--port", str(svc.port))
    assert made.returncode == 0, made.stderr
    table = parse_link(made.stdout.strip())
    assert [p["pairing_id"] for p in svc.pairings()] == [table["id"]]

    waiting = cli("answer", "--port", str(svc.port))
    assert waiting.returncode == 2 and "wait" in waiting.stderr  # nothing has asked yet

    dev = Device(svc.port)
    _, session = dev.sign_in("login", {"username": "alice", "password": "password123"})
    body = {"target": table["target"], "packet": pair_request(table, session["device"]["id"], dev.public_key)}
    assert call(svc.port, "POST", f"api/security/pairings/{table['id']}", body=body,
                token=session["token"]).status == 200
    done = cli("answer", table["id"], "--fault", "expired", "--port", str(svc.port))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["answer"]["fault"] == "expired" and svc.pairings()[0]["phase"] == "complete"
