"""A throw-away certificate authority and the TLS server profiles built on it.

Files are generated once into a directory and reused, so that a root PEM a test
copied earlier stays valid while the stand-in is restarted.
"""

from __future__ import annotations

import datetime as dt
import fcntl
import ipaddress
import json
import os
import ssl
import warnings
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PROFILES = ("good", "unrelated-root", "wrong-host", "expired", "old-tls")
WRONG_HOST = "wrong-host.invalid"
MANIFEST = "ca.json"
_FORMAT = 1


@dataclass(frozen=True)
class CaFiles:
    dir: Path

    @property
    def root_pem(self) -> Path:
        return self.dir / "root.pem"

    @property
    def unrelated_root_pem(self) -> Path:
        return self.dir / "unrelated-root.pem"

    def chain_for(self, profile: str) -> tuple[Path, Path]:
        """(certificate chain file, key file) served under a profile."""
        name = {
            "good": "good-chain.pem",
            "old-tls": "good-chain.pem",
            "unrelated-root": "unrelated-chain.pem",
            "wrong-host": "wrong-host-chain.pem",
            "expired": "expired-chain.pem",
        }[profile]
        return self.dir / name, self.dir / "leaf.key"

    def describe(self) -> dict:
        return {
            "dir": str(self.dir),
            "root_pem": str(self.root_pem),
            "unrelated_root_pem": str(self.unrelated_root_pem),
            "profiles": {p: str(self.chain_for(p)[0]) for p in PROFILES},
            "wrong_host": WRONG_HOST,
        }


def _name(cn: str) -> x509.Name:
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "VELKORAN devservice"),
        x509.NameAttribute(NameOID.COMMON_NAME, cn),
    ])


def _key() -> rsa.RSAPrivateKey:
    # RSA rather than EC: Schannel on Windows 7 and Wine's GnuTLS both take it without fuss.
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _cert(subject, subject_key, issuer, issuer_key, *, ca: bool, hosts=(), not_before=None,
          not_after=None) -> x509.Certificate:
    now = dt.datetime.now(dt.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(subject)
         .issuer_name(issuer.subject if issuer is not None else subject)
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(not_before or now - dt.timedelta(days=1))
         .not_valid_after(not_after or now + dt.timedelta(days=3650 if ca else 800))
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()), False))
    aki_key = (issuer_key if issuer is not None else subject_key).public_key()
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(aki_key), False)
    if ca:
        b = (b.add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
             .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), True))
    else:
        sans = []
        for h in hosts:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(h)))
            except ValueError:
                sans.append(x509.DNSName(h))
        b = (b.add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
             .add_extension(x509.KeyUsage(True, False, True, False, False, False, False, False, False), True)
             .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False)
             .add_extension(x509.SubjectAlternativeName(sans), False))
    return b.sign(issuer_key, hashes.SHA256())


def _pem(*certs: x509.Certificate) -> bytes:
    return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certs)


def _write(path: Path, data: bytes, private: bool = False) -> None:
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    if private:
        os.chmod(tmp, 0o600)
    os.replace(tmp, path)


def _usable(files: CaFiles) -> bool:
    try:
        meta = json.loads((files.dir / MANIFEST).read_text())
        if meta.get("format") != _FORMAT:
            return False
        leaf = x509.load_pem_x509_certificate(files.chain_for("good")[0].read_bytes())
    except (OSError, ValueError):
        return False
    left = leaf.not_valid_after.replace(tzinfo=dt.timezone.utc) - dt.datetime.now(dt.timezone.utc)
    return left > dt.timedelta(days=2)


def ensure_ca(directory: str | os.PathLike) -> CaFiles:
    """Returns the CA in `directory`, generating it first when missing or about to expire."""
    files = CaFiles(Path(directory).resolve())
    files.dir.mkdir(parents=True, exist_ok=True)
    # Stand-ins started side by side may share one directory: generate under a lock.
    with open(files.dir / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _usable(files):
            _generate(files)
    return files


def _generate(files: CaFiles) -> None:
    root_key, inter_key, leaf_key, other_key = _key(), _key(), _key(), _key()
    root = _cert(_name("VELKORAN devservice Test Root"), root_key, None, root_key, ca=True)
    inter = _cert(_name("VELKORAN devservice Test Intermediate"), inter_key, root, root_key, ca=True)
    other_root = _cert(_name("VELKORAN devservice Unrelated Root"), other_key, None, other_key, ca=True)
    local = ("localhost", "127.0.0.1")
    leaf = _cert(_name("localhost"), leaf_key, inter, inter_key, ca=False, hosts=local)
    stranger = _cert(_name("localhost"), leaf_key, other_root, other_key, ca=False, hosts=local)
    wrong = _cert(_name(WRONG_HOST), leaf_key, inter, inter_key, ca=False, hosts=(WRONG_HOST,))
    now = dt.datetime.now(dt.timezone.utc)
    expired = _cert(_name("localhost"), leaf_key, inter, inter_key, ca=False, hosts=local,
                    not_before=now - dt.timedelta(days=30), not_after=now - dt.timedelta(days=2))

    key_pem = leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption())
    _write(files.dir / "leaf.key", key_pem, private=True)
    _write(files.root_pem, _pem(root))
    _write(files.dir / "intermediate.pem", _pem(inter))
    _write(files.unrelated_root_pem, _pem(other_root))
    _write(files.chain_for("good")[0], _pem(leaf, inter))
    _write(files.chain_for("unrelated-root")[0], _pem(stranger))
    _write(files.chain_for("wrong-host")[0], _pem(wrong, inter))
    _write(files.chain_for("expired")[0], _pem(expired, inter))
    # The CA keys are not kept: nothing is ever issued after generation.
    _write(files.dir / MANIFEST, json.dumps({"format": _FORMAT, **files.describe()}, indent=1).encode())


def server_context(files: CaFiles, profile: str) -> ssl.SSLContext:
    if profile not in PROFILES:
        raise ValueError(f"unknown TLS profile {profile!r}")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    chain, key = files.chain_for(profile)
    if profile == "old-tls":
        # OpenSSL 3 refuses TLS 1.0/1.1 at its default security level.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():  # deprecated is the point of this profile
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(chain, key)
    return ctx
