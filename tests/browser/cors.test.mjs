// The helper's cross-origin behaviour as headless Chromium sees it: the demo
// web application on an allowed origin (127.0.0.1:5050) and the same pages on
// an origin the helper does not allow (127.0.0.1:5051).
//
// Needs QUELVAR_HELPER_BIN (the helper binary); QUELVAR_TEST_OUTPUT_DIR takes
// the screenshot. run.sh sets both. The tests run in order: the last one
// shuts the helper down.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import {
  HELPER,
  launchChromium,
  makeSoftToken,
  recordNetwork,
  startSoftHelper,
  stopAll,
  tempDir,
} from './rig.mjs';

const ALLOWED = 'http://127.0.0.1:5050';
const FOREIGN = 'http://127.0.0.1:5051';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');

let work;
let helper;
let servers = [];
let context;

before(async () => {
  work = tempDir('browser');
  helper = await startSoftHelper(makeSoftToken(work), `${ALLOWED},http://localhost:5050`);
  servers = await Promise.all([startDemoServer({ port: 5050 }), startDemoServer({ port: 5051 })]);
  context = await launchChromium(join(work, 'profile'));
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts: [context], servers, helper, work }));

async function openDemo(origin) {
  const page = await context.newPage();
  const net = await recordNetwork(context, page);
  await page.goto(`${origin}/`);
  // The page asks for /status as soon as it loads; wait for its verdict.
  await page.waitForSelector('#status-message[data-tone]');
  net.clear();
  return { page, net };
}

// The page's own fetch, as page code would write it; resolves to what the page
// could see: the JSON, or the name of the failure.
function pageFetch(page, path, init) {
  return page.evaluate(
    async ([url, init]) => {
      try {
        const res = await fetch(url, { credentials: 'omit', ...init });
        return { status: res.status, body: await res.json() };
      } catch (err) {
        return { error: err.name };
      }
    },
    [HELPER + path, init],
  );
}

const JSON_POST = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' };

// The helper as a tool on the same machine sees it (no Origin header).
async function helperStatus() {
  const res = await fetch(`${HELPER}/status`);
  return res.json();
}

test('allowed origin: the demo page reads /status and shows the token', async () => {
  const { page } = await openDemo(ALLOWED);
  assert.equal(await page.getAttribute('#status-message', 'data-tone'), 'ok');
  assert.equal(await page.textContent('#st-service'), 'quelvar-helper');
  assert.equal(await page.textContent('#st-version'), process.env.QUELVAR_VERSION);
  assert.equal(await page.textContent('#st-token'), 'Conectado');
  assert.match(await page.textContent('#st-driver'), /libsofthsm2\.so/);

  await page.screenshot({ path: join(OUTPUT_DIR, 'demo-status.png'), fullPage: true });

  const seen = await pageFetch(page, '/status');
  assert.equal(seen.status, 200);
  assert.equal(seen.body.ok, true);
  await page.close();
});

test('allowed origin: the demo page reports what /certs and /sign-challenge answer, or that they are missing', async () => {
  const { page } = await openDemo(ALLOWED);

  // What the helper offers decides what the page must say.
  const certs = await fetch(`${HELPER}/certs`);
  await page.click('#certs-load');
  await page.waitForSelector('#certs-load:not([disabled])');
  const certsText = await page.textContent('#certs-message');
  if (certs.status === 404) {
    assert.match(certsText, /todavía no ofrece la lista de certificados/);
  } else {
    const body = await certs.json();
    if (body.ok !== true) assert.equal(certsText, body.error);
    else if (body.certs.length === 0) assert.match(certsText, /no tiene certificados/);
    else assert.match(certsText, new RegExp(`^${body.certs.length} certificados?`));
  }

  const preflight = await fetch(`${HELPER}/sign-challenge`, {
    method: 'OPTIONS',
    headers: { Origin: ALLOWED, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
  });
  await page.fill('#challenge-pin', '1234');
  await page.click('#challenge-sign');
  await page.waitForSelector('#challenge-sign:not([disabled])');
  const challengeText = await page.textContent('#challenge-message');
  if (preflight.status === 404) {
    assert.match(challengeText, /no ofrece el ingreso con token/);
  } else {
    assert.notEqual(challengeText, '');
    assert.doesNotMatch(challengeText, /Firmando/);
  }
  assert.equal(await page.inputValue('#challenge-pin'), '', 'the PIN stays in the page after sending');
  await page.screenshot({ path: join(OUTPUT_DIR, 'demo-endpoints.png'), fullPage: true });
  await page.close();
});

test('foreign origin: reaches the helper but gets nothing past CORS', async (t) => {
  const { page, net } = await openDemo(FOREIGN);

  await t.test('the demo page says the helper runs but refuses this site', async () => {
    assert.equal(await page.getAttribute('#status-message', 'data-tone'), 'error');
    assert.equal(await page.getAttribute('#status-message', 'data-reach'), 'refused');
    assert.match(await page.textContent('#status-message'), /no atiende a este sitio/);
  });

  await t.test('GET /status is answered but hidden from the page', async () => {
    assert.deepEqual(await pageFetch(page, '/status'), { error: 'TypeError' });
    const get = await net.finished(`${HELPER}/status`, 'GET');
    assert.equal(get.status, 200, 'the request reached the helper');
    assert.equal(get.cors, 'MissingAllowOriginHeader');
  });

  await t.test('a JSON POST stops at its preflight', async () => {
    assert.deepEqual(await pageFetch(page, '/shutdown', JSON_POST), { error: 'TypeError' });
    const post = await net.finished(`${HELPER}/shutdown`, 'POST');
    assert.equal(post.cors, 'PreflightMissingAllowOriginHeader');
    const preflight = net.request(`${HELPER}/shutdown`, 'OPTIONS');
    assert.equal(preflight?.initiator?.type, 'preflight');
    assert.equal(preflight.status, 204, 'the preflight reached the helper');
    assert.equal(post.status, undefined, 'the POST itself was never answered');
    await sleep(600); // longer than the helper's delay before it ends
    assert.ok(helper.running());
    assert.equal((await helperStatus()).ok, true);
  });

  await t.test('a form POST reaches the helper and is refused with 403', async () => {
    const answer = page.waitForResponse((r) => r.url() === `${HELPER}/shutdown` && r.request().method() === 'POST');
    await page.evaluate((action) => {
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = action;
      const field = document.createElement('input');
      field.name = 'motivo';
      field.value = 'apagar';
      form.append(field);
      document.body.append(form);
      form.submit();
    }, `${HELPER}/shutdown`);
    const res = await answer;
    assert.equal(res.status(), 403);
    const body = JSON.parse(await res.text());
    assert.equal(body.ok, false);
    assert.equal(typeof body.error, 'string');
    await sleep(600);
    assert.ok(helper.running());
    assert.equal((await helperStatus()).ok, true);
  });

  await page.close();
});

test('allowed origin: a preflighted JSON POST to /shutdown goes through and ends the helper', async () => {
  const { page, net } = await openDemo(ALLOWED);
  assert.deepEqual(await pageFetch(page, '/shutdown', JSON_POST), {
    status: 200,
    body: { ok: true, msg: 'Apagando...' },
  });
  assert.equal((await net.finished(`${HELPER}/shutdown`, 'POST')).status, 200);
  assert.equal(net.request(`${HELPER}/shutdown`, 'OPTIONS')?.status, 204, 'the POST was preflighted');
  const exitCode = await Promise.race([helper.exited, sleep(5000, 'still running')]);
  assert.equal(exitCode, 0);
  await page.close();
});
