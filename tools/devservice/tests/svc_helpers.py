"""Helpers of the stand-in's own tests: one API exchange, the command line, and a device that signs in."""

import base64
import http.client
import json
import subprocess
import sys
from pathlib import Path

PASSWORD = "password123"
PACKAGE_ROOT = Path(__file__).resolve().parents[1]


def cli(*args):
    """`python -m devservice ARGS`, run in the package's directory."""
    return subprocess.run([sys.executable, "-m", "devservice", *args], cwd=PACKAGE_ROOT,
                          capture_output=True, text=True, timeout=60)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def call(port, method, path, body=None, token=None, timeout=10, conn=None):
    """One API exchange; `path` is relative to the base address unless it starts with '/'."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
        conn.request(method, path if path.startswith("/") else "/mirvesta/" + path, body=data, headers=headers)
        resp = conn.getresponse()
        return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
    finally:
        if own:
            conn.close()


class Device:
    """The device's side of remembered sign-in, written from the protocol, for driving the service."""

    def __init__(self, port, key=None):
        import hashlib
        import os
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

        self.port = port
        self.key = key or Ed25519PrivateKey.generate()
        self.public_key = base64.b64encode(self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()
        self.result_key = os.urandom(32)
        self.request = {
            "request_id": "win7-remember-" + os.urandom(24).hex(),
            "public_key": self.public_key,
            "auth_secret": base64.urlsafe_b64encode(os.urandom(48)).decode().rstrip("="),
            "result_key_hash": hashlib.sha256(self.result_key).hexdigest(),
            "device_name": "Win7 · TEST",
            "device_kind": "host",
        }

    def begin(self, purpose, extra=None, token=None, **changes):
        self.request.update(changes)
        body = {**self.request, **(extra or {})}
        return call(self.port, "POST", f"api/auth/remembered/{purpose}/begin", body=body, token=token)

    def sign(self, context):
        from devservice import canonical
        text = canonical.dumps_bytes(context)
        return {"body": base64.b64encode(text).decode(), "signature": base64.b64encode(self.key.sign(text)).decode()}

    def finish(self, proof, token=None, **changes):
        body = {"request_id": self.request["request_id"], "auth_secret": self.request["auth_secret"],
                "proof": proof,
                "result_key": base64.urlsafe_b64encode(self.result_key).decode().rstrip("="), **changes}
        return call(self.port, "POST", "api/auth/remembered/finish", body=body, token=token)

    def status_call(self, name, proof_hash, **changes):
        body = {"request_id": self.request["request_id"], "auth_secret": self.request["auth_secret"],
                "proof_hash": proof_hash, **changes}
        return call(self.port, "POST", f"api/auth/remembered/{name}", body=body)

    def open(self, answer, proof):
        import hashlib
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM

        expected_hash = hashlib.sha256(f"{proof['body']}.{proof['signature']}".encode()).hexdigest()
        assert answer["proof_hash"] == expected_hash
        sealed = answer["encrypted_result"]
        assert "=" not in sealed
        raw = base64.urlsafe_b64decode(sealed + "=" * (-len(sealed) % 4))
        aad = f"{self.request['request_id']}|{expected_hash}".encode()
        return json.loads(AESGCM(self.result_key).decrypt(raw[:12], raw[12:], aad))

    def sign_in(self, purpose, extra=None, token=None):
        """begin, finish, ack; returns (context, session)."""
        begun = self.begin(purpose, extra, token)
        assert begun.status == 200, begun.body
        context = begun.json()["context"]
        proof = self.sign(context)
        done = self.finish(proof, token=token)
        assert done.status == 200, done.body
        session = self.open(done.json(), proof)
        assert self.status_call("ack", done.json()["proof_hash"]).status == 200
        return context, session


# ----- the device's side of pairing, written from the protocol, for driving the main device


def parse_link(link):
    """The link table of velkoran://pair?data=..., refusing anything else."""
    from urllib.parse import parse_qs, urlsplit
    parts = urlsplit(link)
    assert (parts.scheme, parts.netloc, parts.path) == ("velkoran", "pair", "")
    query = parse_qs(parts.query, strict_parsing=True)
    assert list(query) == ["data"] and len(query["data"]) == 1
    data = query["data"][0]
    assert "=" not in data
    return json.loads(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)))


def pair_mac(secret_b64, text):
    import hashlib
    import hmac
    secret = base64.b64decode(secret_b64, validate=True)
    assert len(secret) == 32
    return base64.b64encode(hmac.new(secret, text.encode(), hashlib.sha256).digest()).decode()


REQUEST_ORDER = ("version", "kind", "invitation", "network", "target", "peer", "public_key")


def pair_request(table, peer, public_key, order="table", **changes):
    """The request packet; "table" writes the keys sorted, "declared" in their listed order."""
    req = {"version": 1, "kind": "pair-request", "invitation": table["id"], "network": table["network"],
           "target": table["target"], "peer": peer, "public_key": public_key, **changes}
    keys = sorted(req) if order == "table" else list(req)
    text = json.dumps({k: req[k] for k in keys}, separators=(",", ":"), ensure_ascii=False)
    body = base64.b64encode(text.encode()).decode()
    return {"body": body, "mac": pair_mac(table["secret"], body)}


def pair_response(svc, dev, username="alice"):
    """The pair-response the device keeps after pairing: the owner key, the main device key and its
    grant, as the main device answered the request sent with `dev` (svc's own auto answer)."""
    table = parse_link(svc.pairing_link(username, auto_answer=True)["link"])
    body = {"target": table["target"], "packet": pair_request(table, dev.id, dev.device.public_key)}
    assert call(svc.port, "POST", f"api/security/pairings/{table['id']}", body, dev.token).status == 200
    packet = call(svc.port, "GET", f"api/security/pairings/{table['id']}/result", token=dev.token).json()["packet"]
    return json.loads(base64.b64decode(packet["body"]))


GRANT_ORDER = ("version", "kind", "network", "id", "revision", "subject", "subject_key", "target", "actions",
               "resources", "not_before", "expires")


def open_grant(signed, owner_key):
    """(grant fields, whether the owner's signature holds); the text must be the declared-order compact text."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    assert set(signed) == {"body", "signature"}
    text = base64.b64decode(signed["body"], validate=True)
    grant = json.loads(text)
    assert list(grant) == list(GRANT_ORDER)
    assert text == json.dumps(grant, separators=(",", ":")).encode()
    try:
        Ed25519PublicKey.from_public_bytes(base64.b64decode(owner_key)).verify(
            base64.b64decode(signed["signature"]), text)
        return grant, True
    except InvalidSignature:
        return grant, False


def answer_failures(packet, table, peer, public_key, now=None, check_mac=True):
    """Every check of a paired device that the answer fails: "mac", "binding", "signature", "validity"."""
    import hmac
    import time
    now = int(time.time()) if now is None else now
    failed = []
    if check_mac and not hmac.compare_digest(pair_mac(table["secret"], packet["body"]), packet["mac"]):
        failed.append("mac")
    r = json.loads(base64.b64decode(packet["body"], validate=True))
    expected = {"kind": "pair-response", "version": 1, "network": table["network"], "target": table["target"],
                "peer": peer, "public_key": public_key, "owner_key": table["owner_key"],
                "device_key": table["device_key"]}
    if any(r.get(k) != v for k, v in expected.items()):
        failed.append("binding")
    grant, signed_by_owner = open_grant(r["grant"], table["owner_key"])
    if not signed_by_owner:
        failed.append("signature")
    fields = {"version": 1, "kind": "grant", "subject": peer, "subject_key": public_key,
              "target": table["target"], "network": table["network"]}
    if any(grant[k] != v for k, v in fields.items()) or not grant["not_before"] <= now < grant["expires"]:
        failed.append("validity")
    return failed


def signed_in(svc, username="alice", trusted=True):
    """A device with a bound key and its session, approved by the owner unless told otherwise."""
    dev = Device(svc.port)
    _, session = dev.sign_in("login", {"username": username, "password": PASSWORD})
    if trusted:
        svc.approve(session["device"]["id"])
    dev.id, dev.token = session["device"]["id"], session["token"]
    return dev
