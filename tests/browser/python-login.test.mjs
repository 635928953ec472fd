// The Python server-side example (examples/python) against the real helper
// and SoftHSM2 tokens, RSA and EC: a browser session asks the Python server
// for a nonce, the helper signs it, the server says who logged in; a replay,
// a nonce of another session, an expired certificate, an "alg" that
// contradicts the key and a certificate of a CA the server does not trust
// are refused with their reason.
//
// Needs QUELVAR_HELPER_BIN; skipped (77) without /usr/bin/python3 and its
// cryptography package.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { HELPER, SOFTHSM_MODULE, makeEcLoginToken, makeLoginToken, makeTestCa, removeDir, startHelper, tempDir } from './rig.mjs';

const PYTHON = '/usr/bin/python3';
const EXAMPLE = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '..', '..', 'examples', 'python', 'server.py');

if (spawnSync(PYTHON, ['-c', 'import cryptography'], { stdio: 'ignore' }).status !== 0) {
  console.log('SKIP: /usr/bin/python3 with the cryptography package is needed');
  process.exit(77);
}

const work = tempDir('python-login');
const running = [];
after(() => {
  for (const child of running) child.kill('SIGKILL');
  removeDir(work);
});

async function startPythonServer(port, caPem) {
  const child = spawn(PYTHON, [EXAMPLE, '--port', String(port), ...(caPem ? ['--ca', caPem] : ['--no-ca'])], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.push(child);
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    try {
      await fetch(`http://127.0.0.1:${port}/api/challenge`, { method: 'POST' });
      return `http://127.0.0.1:${port}`;
    } catch {
      await sleep(50);
    }
  }
  throw new Error(`the Python server did not start:\n${output}`);
}

// A browser session of the Python server: its cookie travels with each call.
function session(site) {
  let cookie = '';
  const post = async (path, body) => {
    const res = await fetch(site + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}) },
      body: JSON.stringify(body ?? {}),
    });
    const set = res.headers.get('set-cookie');
    if (set) cookie = set.split(';')[0];
    return { status: res.status, data: await res.json() };
  };
  return { post };
}

async function helperSigns(nonce, fingerprint) {
  const res = await fetch(`${HELPER}/sign-challenge`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ nonce, pin: '1234', cert_fingerprint: fingerprint }),
  });
  const reply = await res.json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply;
}

test('the Python example logs in RSA and EC holders and refuses what does not prove them', async () => {
  const rsa = makeLoginToken(join(work, 'rsa'));
  const ec = makeEcLoginToken(join(work, 'ec'));
  const stranger = makeTestCa(join(work, 'stranger'), 'CA Desconocida');
  const binary = process.env.QUELVAR_HELPER_BIN;
  assert.ok(binary, 'QUELVAR_HELPER_BIN must name the helper binary');

  const site = await startPythonServer(5051, rsa.ca.pem);
  const strict = await startPythonServer(5052, stranger.pem);

  let helper = await startHelper(binary, { SOFTHSM2_CONF: rsa.conf, HELPER_PKCS11_MODULES: SOFTHSM_MODULE });
  const browser = session(site);
  const other = session(site);
  const { data: first } = await browser.post('/api/challenge');
  const signed = await helperSigns(first.nonce, rsa.valid);
  const ok = await browser.post('/api/login', { ...signed, nonce: first.nonce });
  assert.deepEqual([ok.status, ok.data.common_name, ok.data.cuit], [200, 'Ana Prueba', '27111111114']);

  const refusals = [];
  refusals.push(['replay', await browser.post('/api/login', { ...signed, nonce: first.nonce }), /ya se usó/]);
  const { data: mine } = await browser.post('/api/challenge');
  refusals.push(['nonce of another session', await other.post('/api/login', { ...(await helperSigns(mine.nonce, rsa.valid)), nonce: mine.nonce }),
    /no emitió ese desafío/]);
  const { data: forExpired } = await browser.post('/api/challenge');
  refusals.push(['expired certificate', await browser.post('/api/login', { ...(await helperSigns(forExpired.nonce, rsa.expired)), nonce: forExpired.nonce }),
    /venció/]);
  const { data: forAlg } = await browser.post('/api/challenge');
  refusals.push(['alg that contradicts the key', await browser.post('/api/login', { ...(await helperSigns(forAlg.nonce, rsa.valid)), alg: 'ES256', nonce: forAlg.nonce }),
    /algoritmo/]);
  const strictBrowser = session(strict);
  const { data: forStranger } = await strictBrowser.post('/api/challenge');
  refusals.push(['CA the site does not trust', await strictBrowser.post('/api/login', { ...(await helperSigns(forStranger.nonce, rsa.valid)), nonce: forStranger.nonce }),
    /no fue emitido por una autoridad/]);
  for (const [name, answer, reason] of refusals) {
    assert.equal(answer.status, 401, `${name}: ${JSON.stringify(answer.data)}`);
    assert.match(answer.data.error, reason, name);
  }
  helper.child.kill('SIGKILL');
  await helper.exited;

  // EC keys: the Python server restarts with the EC token's CA.
  const ecSite = await startPythonServer(5053, ec.ca.pem);
  helper = await startHelper(binary, { SOFTHSM2_CONF: ec.conf, HELPER_PKCS11_MODULES: SOFTHSM_MODULE });
  for (const [curve, fingerprint, alg, cn] of [['P-256', ec.p256, 'ES256', 'Eva Curva'], ['P-384', ec.p384, 'ES384', 'Ezequiel Curva']]) {
    const ecBrowser = session(ecSite);
    const { data } = await ecBrowser.post('/api/challenge');
    const reply = await helperSigns(data.nonce, fingerprint);
    assert.equal(reply.alg, alg, curve);
    const login = await ecBrowser.post('/api/login', { ...reply, nonce: data.nonce });
    assert.deepEqual([login.status, login.data.common_name], [200, cn], curve);
  }
  helper.child.kill('SIGKILL');
});
