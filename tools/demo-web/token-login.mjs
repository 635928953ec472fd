// The server side of the token login, as an integrating site writes it:
// one-time nonces, and the check of what the page brings back from the
// helper's /sign-challenge. Node's standard library only.
//
// The helper signs the nonce's exact UTF-8 bytes with the token's key and
// returns the signature together with the certificate whose key made it and
// the algorithm ("alg"): RS256 (RSASSA-PKCS1-v1_5 over SHA-256) for an RSA
// key, ES256 / ES384 / ES512 (ECDSA over SHA-256 / 384 / 512, the signature
// DER-encoded) for a P-256 / P-384 / P-521 key. The server takes the
// algorithm from the certificate; a page's "alg" that says otherwise is
// refused. The server trusts nothing the page sends
// except what it can check: that it issued the nonce and nobody used it yet,
// that the signature over it verifies with the certificate's public key, that
// the certificate is within its dates and, with trusted CAs configured, that
// one of them issued it. token_serial and token_label are the helper's word
// about the physical token and prove nothing; they are echoed for display.
import { X509Certificate, constants as cryptoConstants, randomBytes, verify as verifySignature } from 'node:crypto';

export const NONCE_TTL_MS = 2 * 60 * 1000;
// Bounds the memory a flood of /api/challenge calls can take.
export const MAX_PENDING_NONCES = 10000;

export const LOGIN_MESSAGES = {
  notJson: 'La solicitud de ingreso no es un objeto JSON.',
  missing: 'Faltan datos del ingreso (nonce, signature_b64 y cert_der_b64).',
  unknownNonce: 'Este servidor no emitió ese desafío. Volvé a ingresar para pedir uno nuevo.',
  usedNonce: 'Ese desafío ya se usó para un ingreso. Cada desafío sirve una sola vez: volvé a ingresar.',
  expiredNonce: 'El desafío venció (dura 2 minutos). Volvé a ingresar para pedir uno nuevo.',
  badCert: 'El certificado enviado no se puede leer.',
  unsupportedKey: 'El certificado enviado no tiene una clave RSA ni EC (P-256, P-384 o P-521).',
  badSignature: 'La firma no corresponde al desafío con la clave del certificado enviado.',
  expiredCert: (cn, day) => `El certificado de ${cn} venció el ${day}.`,
  notYetValid: (cn, day) => `El certificado de ${cn} todavía no es válido: rige desde el ${day}.`,
  untrusted: (cn) => `El certificado de ${cn} no fue emitido por una autoridad de certificación reconocida por este sitio.`,
  busy: 'Hay demasiados ingresos en curso. Probá de nuevo en unos minutos.',
};

// One-time nonces kept in memory. Each is valid for ttlMs after it was
// issued and can be taken once; used and expired ones are remembered for
// another ttlMs, so that a replay is told apart from a nonce never issued.
export function createChallengeStore({ ttlMs = NONCE_TTL_MS, max = MAX_PENDING_NONCES, now = Date.now } = {}) {
  const issued = new Map(); // nonce -> { at, used }

  function prune(t) {
    for (const [nonce, entry] of issued) {
      if (t - entry.at >= 2 * ttlMs) issued.delete(nonce);
    }
  }

  return {
    // A fresh nonce (32 random bytes, Base64url), or null when too many are
    // outstanding.
    issue() {
      const t = now();
      if (issued.size >= max) prune(t);
      if (issued.size >= max) return null;
      const nonce = randomBytes(32).toString('base64url');
      issued.set(nonce, { at: t, used: false });
      return nonce;
    },
    // 'ok' (and the nonce is spent), 'used', 'expired' or 'unknown'.
    take(nonce) {
      const t = now();
      const entry = issued.get(nonce);
      if (!entry || t - entry.at >= 2 * ttlMs) return 'unknown';
      if (entry.used) return 'used';
      entry.used = true; // spent whatever follows: one attempt per nonce
      return t - entry.at < ttlMs ? 'ok' : 'expired';
    },
    get size() {
      return issued.size;
    },
  };
}

// The certificates of a PEM text (a CA file may hold several).
export function parsePemCertificates(text) {
  const blocks = String(text).match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g) || [];
  return blocks.map((pem) => new X509Certificate(pem));
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function decodeBase64(text) {
  return typeof text === 'string' && text.length > 0 && BASE64.test(text) ? Buffer.from(text, 'base64') : null;
}

function firstValue(value) {
  if (Array.isArray(value)) return value.length ? String(value[0]) : null;
  return typeof value === 'string' ? value : null;
}

// Common name and CUIT of a certificate's subject; the CUIT is the
// serialNumber attribute without its "CUIT " prefix.
export function certificateIdentity(cert) {
  const subject = cert.toLegacyObject().subject || {};
  const commonName = firstValue(subject.CN);
  const serial = firstValue(subject.serialNumber);
  const cuit = serial === null ? null : serial.replace(/^CUIT\s*/i, '').trim() || null;
  return { common_name: commonName, cuit };
}

const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);

function withinDates(cert, t) {
  return Date.parse(cert.validFrom) <= t && t <= Date.parse(cert.validTo);
}

function issuedByTrusted(cert, cas, t) {
  return cas.some((ca) => {
    try {
      return ca.ca && withinDates(ca, t) && cert.checkIssued(ca) && cert.verify(ca.publicKey);
    } catch {
      return false;
    }
  });
}

// How a signature by this public key is verified: the helper's "alg" name,
// the digest and the options of crypto.verify; null for other keys.
const EC_SCHEMES = {
  prime256v1: { alg: 'ES256', hash: 'sha256' },
  secp384r1: { alg: 'ES384', hash: 'sha384' },
  secp521r1: { alg: 'ES512', hash: 'sha512' },
};
export function signatureScheme(publicKey) {
  if (publicKey.asymmetricKeyType === 'rsa') {
    return { alg: 'RS256', hash: 'sha256', options: { padding: cryptoConstants.RSA_PKCS1_PADDING } };
  }
  if (publicKey.asymmetricKeyType === 'ec') {
    const scheme = EC_SCHEMES[publicKey.asymmetricKeyDetails?.namedCurve];
    return scheme ? { ...scheme, options: { dsaEncoding: 'der' } } : null;
  }
  return null;
}

const refuse = (error, status = 401) => ({ status, body: { ok: false, error } });
const optionalText = (v) => v === undefined || v === null || typeof v === 'string';

// Checks one login. body is the parsed JSON the page posted; cas the trusted
// issuers (null or empty: no issuer check). Answers {status, body} for the
// HTTP reply; the refusal's "error" says why, in Spanish.
export function verifyLogin(body, { store, cas = null, now = Date.now } = {}) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return refuse(LOGIN_MESSAGES.notJson, 400);
  const { nonce, signature_b64: signatureB64, cert_der_b64: certB64, token_serial: tokenSerial, token_label: tokenLabel, alg } = body;
  if (typeof nonce !== 'string' || !nonce || typeof signatureB64 !== 'string' || typeof certB64 !== 'string' ||
      !optionalText(tokenSerial) || !optionalText(tokenLabel) || !optionalText(alg)) {
    return refuse(LOGIN_MESSAGES.missing, 400);
  }

  const state = store.take(nonce);
  if (state === 'unknown') return refuse(LOGIN_MESSAGES.unknownNonce);
  if (state === 'used') return refuse(LOGIN_MESSAGES.usedNonce);
  if (state === 'expired') return refuse(LOGIN_MESSAGES.expiredNonce);

  const der = decodeBase64(certB64);
  const signature = decodeBase64(signatureB64);
  if (!der) return refuse(LOGIN_MESSAGES.badCert);
  let cert;
  try {
    cert = new X509Certificate(der);
  } catch {
    return refuse(LOGIN_MESSAGES.badCert);
  }
  const scheme = signatureScheme(cert.publicKey);
  if (!scheme) return refuse(LOGIN_MESSAGES.unsupportedKey);
  let good = false;
  if (signature && (alg === undefined || alg === null || alg === scheme.alg)) {
    try {
      good = verifySignature(scheme.hash, Buffer.from(nonce, 'utf8'), { key: cert.publicKey, ...scheme.options }, signature);
    } catch {
      good = false;
    }
  }
  if (!good) return refuse(LOGIN_MESSAGES.badSignature);

  const who = certificateIdentity(cert);
  const name = who.common_name || 'este titular';
  const t = now();
  const from = Date.parse(cert.validFrom);
  const to = Date.parse(cert.validTo);
  if (t > to) return refuse(LOGIN_MESSAGES.expiredCert(name, isoDay(to)));
  if (t < from) return refuse(LOGIN_MESSAGES.notYetValid(name, isoDay(from)));
  if (cas && cas.length > 0 && !issuedByTrusted(cert, cas, t)) return refuse(LOGIN_MESSAGES.untrusted(name));

  return {
    status: 200,
    body: {
      ok: true,
      common_name: who.common_name,
      cuit: who.cuit,
      token_serial: tokenSerial ?? null,
      token_label: tokenLabel ?? null,
    },
  };
}
