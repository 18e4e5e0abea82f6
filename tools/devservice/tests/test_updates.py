"""The update channel: what a published release directory serves, byte for byte, and each faulty
answer that a client must survive."""
import base64
import hashlib
import http.client
import json
import time

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from devservice.updates import ENVELOPE_LIMIT, release_json, sign_envelope
from svc_helpers import call, cli

LATEST = "api/desktop-updates/windows7-x64/control/latest.json"


@pytest.fixture(scope="module")
def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=3072)


@pytest.fixture
def release_dir(tmp_path, key):
    """A release directory as a release build leaves it: the archive by its hash and the envelope."""
    archive = b"PK\x05\x06" + bytes(18) + b"an archive"
    sha = hashlib.sha256(archive).hexdigest()
    release = {"schema": 1, "platform": "windows7", "arch": "x64", "role": "control", "version": "0.8.2",
               "build": 12, "min_build": 3, "expires": int(time.time()) + 86400, "sha256": sha,
               "size": len(archive), "url": f"http://127.0.0.1:8787/mirvesta/api/desktop-updates/artifacts/{sha}.zip",
               "files": {"VELKORAN-Win7.exe": {"size": 70000, "sha256": "a" * 64},
                         "VELKORAN-Win7-ADMIN.exe": {"size": 70000, "sha256": "b" * 64}}}
    (tmp_path / f"{sha}.zip").write_bytes(archive)
    (tmp_path / "release-signed.json").write_bytes(sign_envelope(release_json(release), key))
    key_file = tmp_path.parent / "release-private.pem"
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return tmp_path, release, archive, key_file


def opened(envelope: bytes, key) -> dict:
    """The release of an envelope whose signature the key accepts."""
    parsed = json.loads(envelope)
    assert set(parsed) == {"payload", "signature"}
    payload = base64.b64decode(parsed["payload"])
    key.public_key().verify(base64.b64decode(parsed["signature"]), payload, padding.PKCS1v15(), hashes.SHA256())
    return json.loads(payload)


def test_a_published_release_is_served_byte_for_byte(svc, release_dir):
    folder, release, archive, _ = release_dir
    assert call(svc.port, "GET", LATEST).status == 404, "nothing published yet"
    assert svc.publish_release(folder)["build"] == 12
    latest = call(svc.port, "GET", LATEST)
    assert (latest.status, latest.body) == (200, (folder / "release-signed.json").read_bytes())
    got = call(svc.port, "GET", f"api/desktop-updates/artifacts/{release['sha256']}.zip")
    assert (got.status, got.body) == (200, archive)
    for missing in ("api/desktop-updates/windows7-x86/control/latest.json",
                    f"api/desktop-updates/artifacts/{'0' * 64}.zip",
                    f"api/desktop-updates/artifacts/{release['sha256'].upper()}.zip"):
        assert call(svc.port, "GET", missing).status == 404, missing
    [first, *_] = svc.update_downloads()
    assert first["path"] == LATEST and not first["authorization"]


def test_a_release_signed_by_the_channel_with_the_key_it_is_given(svc, release_dir, key):
    _, release, archive, key_file = release_dir
    assert svc.sign_release(release, archive, key_file)["sha256"] == release["sha256"]
    assert opened(call(svc.port, "GET", LATEST).body, key) == release
    got = call(svc.port, "GET", f"api/desktop-updates/artifacts/{release['sha256']}.zip")
    assert got.body == archive
    svc.update_fault("url_query")  # the key came with it
    assert opened(call(svc.port, "GET", LATEST).body, key)["url"].endswith("?v=2")
    with pytest.raises(Exception, match="does not match"):
        svc.sign_release(release, archive + b"x", key_file)


def test_an_archive_that_is_not_the_named_one_is_not_published(svc, release_dir):
    folder, release, _, _ = release_dir
    (folder / f"{release['sha256']}.zip").write_bytes(b"other bytes")
    with pytest.raises(Exception, match="does not match"):
        svc.publish_release(folder)
    assert call(svc.port, "GET", LATEST).status == 404


@pytest.mark.parametrize("fault, changed", [
    ("expired", lambda r: r["expires"] < time.time()),
    ("min_build_above", lambda r: r["min_build"] == r["build"] + 1),
    ("url_query", lambda r: r["url"].endswith(".zip?v=2")),
])
def test_signed_faults_are_valid_signatures_over_a_wrong_release(svc, release_dir, key, fault, changed):
    folder, release, _, key_file = release_dir
    svc.publish_release(folder, key_file)
    svc.update_fault(fault)
    served = opened(call(svc.port, "GET", LATEST).body, key)
    assert changed(served)
    assert {k: v for k, v in served.items() if k not in ("expires", "min_build", "url")} == {
        k: v for k, v in release.items() if k not in ("expires", "min_build", "url")}
    svc.update_fault("")
    assert opened(call(svc.port, "GET", LATEST).body, key) == release


def test_signed_faults_need_the_key_and_unknown_faults_are_refused(svc, release_dir):
    svc.publish_release(release_dir[0])
    with pytest.raises(Exception, match="needs the release key"):
        svc.update_fault("expired")
    with pytest.raises(Exception, match="unknown update fault"):
        svc.update_fault("slow")


def test_body_faults(svc, release_dir):
    folder, release, archive, _ = release_dir
    svc.publish_release(folder)
    svc.update_fault("oversize")
    big = call(svc.port, "GET", LATEST).body
    assert len(big) == ENVELOPE_LIMIT + 1 and big.startswith((folder / "release-signed.json").read_bytes())

    svc.update_fault("truncated")
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    conn.request("GET", f"/mirvesta/api/desktop-updates/artifacts/{release['sha256']}.zip")
    resp = conn.getresponse()
    assert int(resp.getheader("Content-Length")) == len(archive)
    with pytest.raises(http.client.IncompleteRead) as cut:
        resp.read()
    assert cut.value.partial == archive[:len(archive) // 2]
    conn.close()

    svc.update_fault("endless")
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    conn.request("GET", "/mirvesta/" + LATEST)
    resp = conn.getresponse()
    assert resp.getheader("Transfer-Encoding") == "chunked"
    assert len(resp.read(8 * ENVELOPE_LIMIT)) == 8 * ENVELOPE_LIMIT, "still sending after 16 MiB"
    conn.close()


def test_the_command_line_publishes_and_sets_faults(svc, release_dir):
    folder, _, _, key_file = release_dir
    done = cli("publish", str(folder), "--key", str(key_file), "--port", str(svc.port))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["version"] == "0.8.2"
    assert cli("update-fault", "expired", "--port", str(svc.port)).returncode == 0
    assert cli("update-fault", "none", "--port", str(svc.port)).returncode == 0
    assert cli("update-fault", "bogus", "--port", str(svc.port)).returncode == 2
