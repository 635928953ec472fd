// The demo server's side of the token login without the helper: the nonce
// store's lifetimes, the checks of a login with signatures made here from
// keys of test certificates, and the HTTP answers of its API.
import assert from 'node:assert/strict';
import { createPrivateKey, generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import {
  LOGIN_MESSAGES,
  createChallengeStore,
  parsePemCertificates,
  signatureScheme,
  verifyLogin,
} from '../../tools/demo-web/token-login.mjs';
import { issueTestCertificate, makeTestCa, removeDir, tempDir } from './rig.mjs';

let work;
let ca;
let certs;

before(() => {
  work = tempDir('login-server');
  ca = makeTestCa(join(work, 'ca'), 'CA de Pruebas');
  certs = {
    valid: issueTestCertificate(ca, 'valid', '/CN=Pérez, Ana María/serialNumber=CUIT 27111111114', { days: 30 }),
    future: issueTestCertificate(ca, 'future', '/CN=Futuro/serialNumber=CUIT 20333333334',
      { start: '20990101000000Z', end: '21000101000000Z' }),
    noCuit: issueTestCertificate(ca, 'nocuit', '/CN=Sin Cuit', { days: 30 }),
  };
});
after(() => removeDir(work));

test('nonces: one use each, valid for their lifetime, told apart when refused', () => {
  let now = 1_000_000;
  const store = createChallengeStore({ ttlMs: 1000, max: 3, now: () => now });
  const a = store.issue();
  const b = store.issue();
  assert.match(a, /^[A-Za-z0-9_-]{43}$/);
  assert.notEqual(a, b);
  assert.equal(store.take('never-issued'), 'unknown');

  now += 999;
  assert.equal(store.take(a), 'ok');
  assert.equal(store.take(a), 'used');
  now += 1;
  assert.equal(store.take(b), 'expired', 'a nonce is valid for less than its lifetime');
  assert.equal(store.take(b), 'used', 'an expired nonce is spent too');

  const c = store.issue();
  assert.equal(store.issue(), null, 'no more than max outstanding');
  now += 1000; // a and b are two lifetimes old: forgotten, room again
  assert.equal(store.take(a), 'unknown');
  assert.notEqual(store.issue(), null);
  assert.equal(store.take(c), 'expired');
});

// A login as the page would post it, signed here with the test key.
function proofFor(cert, nonce, { key = createPrivateKey(readFileSync(cert.key)), signed = nonce } = {}) {
  return {
    nonce,
    signature_b64: sign('sha256', Buffer.from(signed, 'utf8'), key).toString('base64'),
    cert_der_b64: readFileSync(cert.der).toString('base64'),
    token_serial: '0A1B2C3D',
    token_label: 'Token A',
  };
}

test('login checks: identity from the certificate, refusals with their reason', () => {
  const store = createChallengeStore();
  const cas = parsePemCertificates(readFileSync(ca.pem, 'utf8'));
  const check = (body, trusted = cas) => verifyLogin(body, { store, cas: trusted });

  assert.deepEqual(check(proofFor(certs.valid, store.issue())), {
    status: 200,
    body: { ok: true, common_name: 'Pérez, Ana María', cuit: '27111111114', token_serial: '0A1B2C3D', token_label: 'Token A' },
  });
  assert.equal(check(proofFor(certs.noCuit, store.issue())).body.cuit, null);
  assert.equal(check({ ...proofFor(certs.valid, store.issue()), token_serial: null, token_label: undefined }).status, 200);

  const otherKey = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey;
  const cases = [
    ['not yet valid', proofFor(certs.future, store.issue()), 401, LOGIN_MESSAGES.notYetValid('Futuro', '2099-01-01')],
    ['signed by another key', proofFor(certs.valid, store.issue(), { key: otherKey }), 401, LOGIN_MESSAGES.badSignature],
    ['signature over other bytes', proofFor(certs.valid, store.issue(), { signed: 'otro' }), 401, LOGIN_MESSAGES.badSignature],
    ['signature not Base64', { ...proofFor(certs.valid, store.issue()), signature_b64: 'no es base64!' }, 401, LOGIN_MESSAGES.badSignature],
    ['certificate not DER', { ...proofFor(certs.valid, store.issue()), cert_der_b64: 'AAAA' }, 401, LOGIN_MESSAGES.badCert],
    ['not an object', [1, 2], 400, LOGIN_MESSAGES.notJson],
    ['null body', null, 400, LOGIN_MESSAGES.notJson],
    ['nonce missing', { ...proofFor(certs.valid, 'x'), nonce: undefined }, 400, LOGIN_MESSAGES.missing],
    ['signature a number', { ...proofFor(certs.valid, 'x'), signature_b64: 5 }, 400, LOGIN_MESSAGES.missing],
    ['token label an object', { ...proofFor(certs.valid, 'x'), token_label: {} }, 400, LOGIN_MESSAGES.missing],
  ];
  for (const [name, body, status, error] of cases) {
    assert.deepEqual(check(body), { status, body: { ok: false, error } }, name);
  }

  const other = makeTestCa(join(work, 'other'), 'Otra CA');
  const otherCas = parsePemCertificates(readFileSync(other.pem, 'utf8'));
  assert.equal(check(proofFor(certs.valid, store.issue()), otherCas).body.error, LOGIN_MESSAGES.untrusted('Pérez, Ana María'));
  assert.equal(check(proofFor(certs.valid, store.issue()), [...otherCas, ...cas]).status, 200, 'any CA of the file will do');
  assert.equal(check(proofFor(certs.valid, store.issue()), null).status, 200, 'without CAs the issuer is not checked');
});

test('the login API over HTTP', async (t) => {
  const server = await startDemoServer({ port: 0, caFile: ca.pem });
  const base = `http://127.0.0.1:${server.address().port}`;
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const post = async (path, body, type = 'application/json') => {
    const res = await fetch(base + path, { method: 'POST', headers: { 'Content-Type': type }, body });
    return { status: res.status, body: await res.json(), headers: res.headers };
  };

  const challenge = await post('/api/challenge', '');
  assert.equal(challenge.status, 200);
  assert.equal(challenge.headers.get('cache-control'), 'no-store');
  assert.equal(challenge.headers.get('access-control-allow-origin'), null, 'same origin only');
  const proof = JSON.stringify(proofFor(certs.valid, challenge.body.nonce));

  assert.equal((await post('/api/login', proof, 'text/plain')).status, 400, 'only JSON is taken');
  assert.equal((await post('/api/login', '{"nonce": ')).body.error, LOGIN_MESSAGES.notJson);
  assert.equal((await post('/api/login', 'x'.repeat(70 * 1024))).status, 413);
  assert.deepEqual((await post('/api/login', proof)).body.common_name, 'Pérez, Ana María');

  const get = await fetch(`${base}/api/login`);
  assert.equal(get.status, 405);
  assert.equal(get.headers.get('allow'), 'POST');
  assert.equal((await post('/api/other', '{}')).status, 404);
});

// EC keys: ES256 and ES384 signatures (DER, as the helper sends them) log in;
// the digest follows the curve, and an "alg" that contradicts the
// certificate is refused.
test('login checks with EC keys: the certificate decides how the signature is verified', () => {
  const store = createChallengeStore();
  const cas = parsePemCertificates(readFileSync(ca.pem, 'utf8'));
  const check = (body) => verifyLogin(body, { store, cas });
  const p256 = issueTestCertificate(ca, 'ec256', '/CN=Eva Curva', { days: 30 }, { curve: 'P-256' });
  const p384 = issueTestCertificate(ca, 'ec384', '/CN=Ezequiel Curva', { days: 30 }, { curve: 'P-384' });
  const ecProof = (cert, nonce, hash, extra = {}) => ({
    ...proofFor(cert, nonce),
    signature_b64: sign(hash, Buffer.from(nonce, 'utf8'), createPrivateKey(readFileSync(cert.key))).toString('base64'),
    ...extra,
  });

  for (const [cert, hash, alg, name] of [[p256, 'sha256', 'ES256', 'Eva Curva'], [p384, 'sha384', 'ES384', 'Ezequiel Curva']]) {
    const ok = check(ecProof(cert, store.issue(), hash, { alg }));
    assert.equal(ok.status, 200, JSON.stringify(ok.body));
    assert.equal(ok.body.common_name, name);
    assert.equal(check(ecProof(cert, store.issue(), hash)).status, 200, `${alg} without "alg"`);
  }
  const cases = [
    ['P-384 signed over SHA-256', ecProof(p384, store.issue(), 'sha256'), LOGIN_MESSAGES.badSignature],
    ['"alg" of another kind', ecProof(p256, store.issue(), 'sha256', { alg: 'RS256' }), LOGIN_MESSAGES.badSignature],
    ['RSA proof claiming ES256', { ...proofFor(certs.valid, store.issue()), alg: 'ES256' }, LOGIN_MESSAGES.badSignature],
    ['EC key signing for an RSA certificate',
      { ...proofFor(certs.valid, store.issue(), { key: createPrivateKey(readFileSync(p256.key)) }) }, LOGIN_MESSAGES.badSignature],
  ];
  for (const [name, body, error] of cases) assert.deepEqual(check(body), { status: 401, body: { ok: false, error } }, name);
  assert.equal(check({ ...proofFor(certs.valid, 'x'), alg: 7 }).status, 400, 'a non-text "alg"');

  // Keys the helper does not sign with have no scheme (the login then gets unsupportedKey).
  const scheme = (...args) => signatureScheme(generateKeyPairSync(...args).publicKey)?.alg ?? null;
  assert.equal(scheme('ec', { namedCurve: 'P-521' }), 'ES512');
  assert.equal(scheme('ec', { namedCurve: 'secp256k1' }), null);
  assert.equal(scheme('ed25519'), null);
});
