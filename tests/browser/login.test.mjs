// The token login end to end: the demo web app's server issues the nonce,
// the helper signs it with a SoftHSM2 token, the demo server verifies it.
// Through the page in headless Chromium (on a loopback origin, and served as
// a public site that must ask for the local-network permission), and against
// the demo server straight with what the helper signed.
//
// Needs QUELVAR_HELPER_BIN; screenshots go to QUELVAR_TEST_OUTPUT_DIR.
// run.sh sets both. The helper accepts 10 /sign-challenge calls a minute:
// these tests make 8.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { LOGIN_MESSAGES } from '../../tools/demo-web/token-login.mjs';
import {
  HELPER,
  launchChromium,
  makeLoginToken,
  makeTestCa,
  recordNetwork,
  startSoftHelper,
  stopAll,
  tempDir,
} from './rig.mjs';

const SITE = 'http://127.0.0.1:5050';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');

let work;
let token;
let helper;
let site;
let otherSite; // trusts another CA
const contexts = [];

before(async () => {
  work = tempDir('login');
  token = makeLoginToken(work);
  helper = await startSoftHelper(token.conf, SITE);
  site = await startDemoServer({ port: 5050, caFile: token.ca.pem });
  otherSite = await startDemoServer({ port: 0, caFile: makeTestCa(join(work, 'other-ca'), 'Otra CA').pem });
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts, servers: [site, otherSite], helper, work }));

async function browser(name, extraArgs = []) {
  const context = await launchChromium(join(work, `profile-${name}`), extraArgs);
  contexts.push(context);
  return context;
}

async function postJson(base, path, value) {
  const res = await fetch(base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(value),
  });
  return { status: res.status, body: await res.json() };
}

const newNonce = async (base = SITE) => (await postJson(base, '/api/challenge', {})).body.nonce;

// What the page would send to /api/login after the helper signed nonce.
async function helperSigns(nonce, fingerprint = token.valid) {
  const request = { nonce, pin: '1234', cert_fingerprint: fingerprint };
  const signed = await postJson(HELPER, '/sign-challenge', request);
  assert.equal(signed.status, 200, JSON.stringify(signed.body));
  const { signature_b64, cert_der_b64, token_serial, token_label } = signed.body;
  return { signature_b64, cert_der_b64, token_serial, token_label };
}

async function loginThroughPage(page, { fingerprint = '' } = {}) {
  if (fingerprint) {
    await page.waitForSelector(`#challenge-cert option[value="${fingerprint}"]`, { state: 'attached' });
    await page.selectOption('#challenge-cert', fingerprint);
  }
  await page.fill('#challenge-pin', '1234');
  await page.click('#challenge-sign');
  await page.waitForSelector('#challenge-message[data-tone="ok"], #challenge-message[data-tone="error"]');
  return page.textContent('#challenge-message');
}

async function openSite(context) {
  const page = await context.newPage();
  const net = await recordNetwork(context, page);
  await page.goto(`${SITE}/`);
  await page.waitForSelector('#status-message[data-tone]');
  return { page, net };
}

test('login through the page: the demo server names the holder of the token', async () => {
  const context = await browser('loopback');
  const { page } = await openSite(context);
  assert.equal(await page.isHidden('#network-hint'), true, 'the hint stays away while the helper answers');
  // The certificate choice comes preset to the one the site can accept.
  await page.waitForSelector(`#challenge-cert option[value="${token.expired}"]`, { state: 'attached' });
  assert.equal(await page.inputValue('#challenge-cert'), token.valid);
  await page.screenshot({ path: join(OUTPUT_DIR, 'login-form.png'), fullPage: true });

  assert.equal(await loginThroughPage(page), 'Ingresaste con tu token.');
  assert.equal(await page.textContent('#login-name'), 'Ana Prueba');
  assert.equal(await page.textContent('#login-cuit'), '27111111114');
  assert.match(await page.textContent('#login-token'), /^login · /);
  assert.equal(await page.inputValue('#challenge-pin'), '', 'the PIN stays in the page after sending');
  await page.screenshot({ path: join(OUTPUT_DIR, 'login-ok.png'), fullPage: true });

  await page.click('#login-logout');
  assert.equal(await page.isVisible('#challenge-form'), true);

  // The demo server's refusal reaches the user with its reason.
  const text = await loginThroughPage(page, { fingerprint: token.expired });
  assert.equal(text, `El sitio rechazó el ingreso: ${LOGIN_MESSAGES.expiredCert('Beto Vencido', '2021-01-01')}`);
  assert.equal(await page.isHidden('#login-result'), true);
  await page.screenshot({ path: join(OUTPUT_DIR, 'login-refused.png'), fullPage: true });
  await page.close();
});

test('the demo server refuses what does not prove the token holder, with its reason', async (t) => {
  await t.test('a replayed nonce', async () => {
    const nonce = await newNonce();
    const proof = { nonce, ...(await helperSigns(nonce)) };
    const first = await postJson(SITE, '/api/login', proof);
    assert.deepEqual(first, {
      status: 200,
      body: { ok: true, common_name: 'Ana Prueba', cuit: '27111111114', token_serial: proof.token_serial, token_label: 'login' },
    });
    assert.deepEqual(await postJson(SITE, '/api/login', proof), { status: 401, body: { ok: false, error: LOGIN_MESSAGES.usedNonce } });
  });

  await t.test('a nonce the server never issued', async () => {
    const nonce = randomBytes(32).toString('base64url');
    const proof = { nonce, ...(await helperSigns(nonce)) };
    assert.deepEqual(await postJson(SITE, '/api/login', proof), { status: 401, body: { ok: false, error: LOGIN_MESSAGES.unknownNonce } });
  });

  await t.test('a signature over another nonce, which spends the nonce sent', async () => {
    const [signedNonce, sentNonce] = [await newNonce(), await newNonce()];
    const proof = { ...(await helperSigns(signedNonce)), nonce: sentNonce };
    assert.deepEqual(await postJson(SITE, '/api/login', proof), { status: 401, body: { ok: false, error: LOGIN_MESSAGES.badSignature } });
    assert.equal((await postJson(SITE, '/api/login', proof)).body.error, LOGIN_MESSAGES.usedNonce);
  });

  await t.test('an expired certificate', async () => {
    const nonce = await newNonce();
    const proof = { nonce, ...(await helperSigns(nonce, token.expired)) };
    assert.deepEqual(await postJson(SITE, '/api/login', proof), {
      status: 401,
      body: { ok: false, error: LOGIN_MESSAGES.expiredCert('Beto Vencido', '2021-01-01') },
    });
  });

  await t.test('a certificate of an issuer the site does not trust', async () => {
    const base = `http://127.0.0.1:${otherSite.address().port}`;
    const nonce = await newNonce(base);
    const proof = { nonce, ...(await helperSigns(nonce, token.valid)) };
    assert.deepEqual(await postJson(base, '/api/login', proof), {
      status: 401,
      body: { ok: false, error: LOGIN_MESSAGES.untrusted('Ana Prueba') },
    });
  });
});

test('served as a public site: nothing reaches the helper until the user grants local-network access', async () => {
  const context = await browser('public', ['--ip-address-space-overrides=127.0.0.1:5050=public']);
  const { page, net } = await openSite(context);

  assert.equal(await page.getAttribute('#status-message', 'data-tone'), 'error');
  assert.equal(await page.isVisible('#network-hint'), true, 'the hint explains the permission');
  const status = await net.finished(`${HELPER}/status`, 'GET');
  assert.equal(status.status, undefined, 'no answer came back from the helper');
  assert.equal(status.cors, 'LocalNetworkAccessPermissionDenied');

  net.clear();
  const text = await loginThroughPage(page);
  assert.match(text, /Tu navegador no le permite a este sitio conectarse con Quelvar/);
  const signing = await net.finished(`${HELPER}/sign-challenge`, 'POST');
  assert.equal(signing?.status, undefined, 'the signing request got no answer');
  assert.equal(signing.cors, 'LocalNetworkAccessPermissionDenied');
  assert.equal(await page.isVisible('#network-hint'), true);
  await page.screenshot({ path: join(OUTPUT_DIR, 'public-site-no-permission.png'), fullPage: true });

  await context.grantPermissions(['local-network-access'], { origin: SITE });
  await page.reload();
  await page.waitForSelector('#status-message[data-tone]');
  assert.equal(await page.getAttribute('#status-message', 'data-tone'), 'ok');
  assert.equal(await page.isHidden('#network-hint'), true);
  assert.equal(await loginThroughPage(page), 'Ingresaste con tu token.');
  assert.equal(await page.textContent('#login-name'), 'Ana Prueba');
  await page.screenshot({ path: join(OUTPUT_DIR, 'public-site-granted.png'), fullPage: true });
  await page.close();
});
