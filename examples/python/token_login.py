"""The server side of the token login, in Python with the `cryptography`
package (Debian: python3-cryptography).

The page asks this server for a nonce, has the helper sign it with the
user's token (POST http://127.0.0.1:5099/sign-challenge) and brings back the
helper's reply. The server trusts nothing the page sends except what it can
check:

1. it issued the nonce to this browser session, within the last 2 minutes,
   and nobody used it yet (it is spent by this attempt, whatever follows);
2. the signature over the nonce's exact UTF-8 bytes verifies with the
   certificate's public key, by the kind of that key: RSASSA-PKCS1-v1_5 over
   SHA-256 for RSA (RS256), ECDSA over SHA-256 / 384 / 512 for P-256 / P-384
   / P-521 (ES256 / ES384 / ES512, DER-encoded); an "alg" that contradicts
   the certificate is refused;
3. the certificate is within its dates;
4. one of the trusted CAs issued it (the CA itself a CA within its dates).

Then the user is who the certificate names: the common name, and the CUIT
from the subject's serialNumber ("CUIT 20123456786" -> "20123456786").
`token_serial` and `token_label` are the helper's word about the physical
token and prove nothing.
"""

from __future__ import annotations

import base64
import binascii
import datetime
import secrets
import threading
import time
from dataclasses import dataclass, field

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

NONCE_TTL_SECONDS = 120
# Bounds the memory a flood of challenge requests can take.
MAX_PENDING_NONCES = 10000

MESSAGES = {
    "missing": "Faltan datos del ingreso (nonce, signature_b64 y cert_der_b64).",
    "unknown_nonce": "Este servidor no emitió ese desafío para esta sesión. Volvé a ingresar para pedir uno nuevo.",
    "used_nonce": "Ese desafío ya se usó para un ingreso. Cada desafío sirve una sola vez: volvé a ingresar.",
    "expired_nonce": "El desafío venció (dura 2 minutos). Volvé a ingresar para pedir uno nuevo.",
    "bad_cert": "El certificado enviado no se puede leer.",
    "unsupported_key": "El certificado enviado no tiene una clave RSA ni EC (P-256, P-384 o P-521).",
    "bad_alg": "El algoritmo indicado no corresponde a la clave del certificado.",
    "bad_signature": "La firma no corresponde al desafío con la clave del certificado enviado.",
    "expired_cert": "El certificado de {cn} venció el {day}.",
    "not_yet_valid": "El certificado de {cn} todavía no es válido: rige desde el {day}.",
    "untrusted": "El certificado de {cn} no fue emitido por una autoridad de certificación reconocida por este sitio.",
    "busy": "Hay demasiados ingresos en curso. Probá de nuevo en unos minutos.",
}

_EC_HASHES = {"secp256r1": (hashes.SHA256, "ES256"), "secp384r1": (hashes.SHA384, "ES384"),
              "secp521r1": (hashes.SHA512, "ES512")}


class LoginRefused(Exception):
    """A login that does not prove the token holder; `str()` is the Spanish reason."""


@dataclass
class _Issued:
    session: str
    at: float
    used: bool = False


@dataclass
class ChallengeStore:
    """One-time nonces tied to the browser session that asked for them.

    Used and expired nonces are remembered for another TTL, so that a replay
    is told apart from a nonce never issued."""

    ttl: float = NONCE_TTL_SECONDS
    max_pending: int = MAX_PENDING_NONCES
    clock: object = time.monotonic
    _issued: dict = field(default_factory=dict)
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def issue(self, session: str) -> str | None:
        """A fresh nonce (32 random bytes, Base64url) for `session`, or None when too many are outstanding."""
        now = self.clock()
        with self._lock:
            if len(self._issued) >= self.max_pending:
                self._prune(now)
            if len(self._issued) >= self.max_pending:
                return None
            nonce = secrets.token_urlsafe(32)
            self._issued[nonce] = _Issued(session, now)
            return nonce

    def take(self, session: str, nonce: str) -> None:
        """Spends `nonce` for `session`; raises LoginRefused when it cannot be."""
        now = self.clock()
        with self._lock:
            entry = self._issued.get(nonce)
            if entry is None or not secrets.compare_digest(entry.session, session):
                raise LoginRefused(MESSAGES["unknown_nonce"])
            if entry.used:
                raise LoginRefused(MESSAGES["used_nonce"])
            entry.used = True
            if now - entry.at >= self.ttl:
                raise LoginRefused(MESSAGES["expired_nonce"])

    def _prune(self, now: float) -> None:
        for nonce in [n for n, e in self._issued.items() if now - e.at >= 2 * self.ttl]:
            del self._issued[nonce]


@dataclass
class Login:
    common_name: str | None
    cuit: str | None
    fingerprint: str
    token_serial: object
    token_label: object


def _attribute(name: x509.Name, oid) -> str | None:
    values = name.get_attributes_for_oid(oid)
    return values[0].value if values else None


def _b64(value) -> bytes:
    if not isinstance(value, str) or not value:
        raise LoginRefused(MESSAGES["missing"])
    try:
        return base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        raise LoginRefused(MESSAGES["missing"]) from None


def _check_signature(cert: x509.Certificate, data: bytes, signature: bytes, alg) -> None:
    key = cert.public_key()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            expected = "RS256"
            if alg is not None and alg != expected:
                raise LoginRefused(MESSAGES["bad_alg"])
            key.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        elif isinstance(key, ec.EllipticCurvePublicKey) and key.curve.name in _EC_HASHES:
            hash_type, expected = _EC_HASHES[key.curve.name]
            if alg is not None and alg != expected:
                raise LoginRefused(MESSAGES["bad_alg"])
            key.verify(signature, data, ec.ECDSA(hash_type()))
        else:
            raise LoginRefused(MESSAGES["unsupported_key"])
    except InvalidSignature:
        raise LoginRefused(MESSAGES["bad_signature"]) from None


def _issued_by(cert: x509.Certificate, ca: x509.Certificate, now: datetime.datetime) -> bool:
    if cert.issuer != ca.subject:
        return False
    try:
        constraints = ca.extensions.get_extension_for_class(x509.BasicConstraints).value
    except x509.ExtensionNotFound:
        return False
    if not constraints.ca or not (ca.not_valid_before <= now <= ca.not_valid_after):
        return False
    key = ca.public_key()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(), cert.signature_hash_algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
        else:
            return False
    except InvalidSignature:
        return False
    return True


def verify_login(reply: dict, session: str, store: ChallengeStore, trusted_cas: list[x509.Certificate] | None,
                 now: datetime.datetime | None = None) -> Login:
    """Checks what the page brought back from /sign-challenge (the helper's
    reply plus the nonce) for the browser session `session`. Returns who
    logged in; raises LoginRefused with the Spanish reason otherwise.
    `trusted_cas` None accepts any issuer (signature and dates only)."""
    if not isinstance(reply, dict):
        raise LoginRefused(MESSAGES["missing"])
    nonce = reply.get("nonce")
    if not isinstance(nonce, str) or not nonce:
        raise LoginRefused(MESSAGES["missing"])
    signature = _b64(reply.get("signature_b64"))
    der = _b64(reply.get("cert_der_b64"))
    store.take(session, nonce)  # spent by this attempt whatever follows
    try:
        cert = x509.load_der_x509_certificate(der)
    except ValueError:
        raise LoginRefused(MESSAGES["bad_cert"]) from None
    _check_signature(cert, nonce.encode("utf-8"), signature, reply.get("alg"))
    now = now or datetime.datetime.utcnow()
    cn = _attribute(cert.subject, NameOID.COMMON_NAME) or "(sin nombre)"
    if now > cert.not_valid_after:
        raise LoginRefused(MESSAGES["expired_cert"].format(cn=cn, day=cert.not_valid_after.date().isoformat()))
    if now < cert.not_valid_before:
        raise LoginRefused(MESSAGES["not_yet_valid"].format(cn=cn, day=cert.not_valid_before.date().isoformat()))
    if trusted_cas is not None and not any(_issued_by(cert, ca, now) for ca in trusted_cas):
        raise LoginRefused(MESSAGES["untrusted"].format(cn=cn))
    serial = _attribute(cert.subject, NameOID.SERIAL_NUMBER)
    cuit = serial[5:] if serial and serial.upper().startswith("CUIT ") else serial
    return Login(common_name=_attribute(cert.subject, NameOID.COMMON_NAME), cuit=cuit,
                 fingerprint=cert.fingerprint(hashes.SHA256()).hex(), token_serial=reply.get("token_serial"),
                 token_label=reply.get("token_label"))


def load_cas(pem_path: str) -> list[x509.Certificate]:
    with open(pem_path, "rb") as f:
        data = f.read()
    cas = []
    marker = b"-----BEGIN CERTIFICATE-----"
    for chunk in data.split(marker)[1:]:
        cas.append(x509.load_pem_x509_certificate(marker + chunk))
    if not cas:
        raise ValueError(f"{pem_path} no contiene certificados PEM")
    return cas
