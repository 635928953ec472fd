// A token with elliptic-curve keys through the demo page in headless
// Chromium: the page logs in with a P-256 and a P-384 certificate (the
// helper signs with ECDSA, the demo server verifies), the certificate list
// shows the key types, and the page signs a PDF with the P-384 key that
// pdfsig accepts.
//
// Needs QUELVAR_HELPER_BIN; screenshots go to QUELVAR_TEST_OUTPUT_DIR.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { launchChromium, makeEcLoginToken, makePdf, startSoftHelper, stopAll, tempDir } from './rig.mjs';

const SITE = 'http://127.0.0.1:5050';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');

let work;
let token;
let helper;
let site;
let context;

before(async () => {
  work = tempDir('login-ec');
  token = makeEcLoginToken(work);
  helper = await startSoftHelper(token.conf, SITE);
  site = await startDemoServer({ port: 5050, caFile: token.ca.pem });
  context = await launchChromium(join(work, 'profile'));
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts: [context], servers: [site], helper, work }));

async function openSite() {
  const page = await context.newPage();
  await page.goto(`${SITE}/`);
  await page.waitForSelector('#status-message[data-tone]');
  return page;
}

async function loginWith(page, fingerprint) {
  await page.waitForSelector(`#challenge-cert option[value="${fingerprint}"]`, { state: 'attached' });
  await page.selectOption('#challenge-cert', fingerprint);
  await page.fill('#challenge-pin', '1234');
  await page.click('#challenge-sign');
  await page.waitForSelector('#challenge-message[data-tone="ok"], #challenge-message[data-tone="error"]');
  return page.textContent('#challenge-message');
}

test('the page logs in with a P-256 and a P-384 key', async () => {
  const page = await openSite();
  await page.click('#certs-load');
  await page.waitForSelector('#certs-table:not([hidden]) tbody tr');
  const rows = await page.$$eval('#certs-table tbody tr', (trs) => trs.map((tr) => tr.textContent));
  assert.ok(rows.some((r) => r.includes('Eva Curva') && r.includes('EC-P256')), rows.join('\n'));
  assert.ok(rows.some((r) => r.includes('Ezequiel Curva') && r.includes('EC-P384')), rows.join('\n'));

  for (const [fingerprint, name, cuit, shot] of [
    [token.p256, 'Eva Curva', '27444444445', 'login-ec-p256.png'],
    [token.p384, 'Ezequiel Curva', '20555555556', 'login-ec-p384.png'],
  ]) {
    assert.equal(await loginWith(page, fingerprint), 'Ingresaste con tu token.', name);
    assert.equal(await page.textContent('#login-name'), name);
    assert.equal(await page.textContent('#login-cuit'), cuit);
    await page.screenshot({ path: join(OUTPUT_DIR, shot), fullPage: true });
    await page.click('#login-logout');
  }
  await page.close();
});

test('the page signs a PDF with the P-384 key', async () => {
  const page = await openSite();
  await page.waitForSelector(`#signpdf-cert option[value="${token.p384}"]`, { state: 'attached' });
  await page.setInputFiles('#signpdf-file', makePdf(work, 'Firmado con una clave EC', 'ec.pdf'));
  await page.selectOption('#signpdf-cert', token.p384);
  await page.fill('#signpdf-pin', '1234');
  await page.check('#signpdf-no-tsa');
  const download = page.waitForEvent('download');
  await page.click('#signpdf-submit');
  const saved = join(work, 'firmado-ec.pdf');
  await (await download).saveAs(saved);
  assert.equal(await page.getAttribute('#signpdf-message', 'data-tone'), 'ok');
  const sig = spawnSync('pdfsig', [saved], { encoding: 'utf8' });
  assert.match(sig.stdout, /Signature is Valid\./, sig.stdout);
  assert.match(sig.stdout, /Total document signed/, sig.stdout);
  assert.match(sig.stdout, /Ezequiel Curva/, sig.stdout);
  assert.match(sig.stdout, /ECDSA|SHA-384|SHA384/i, sig.stdout);
  spawnSync('pdftoppm', ['-png', '-r', '80', '-singlefile', saved, join(OUTPUT_DIR, 'sign-pdf-ec-result')]);
  await page.screenshot({ path: join(OUTPUT_DIR, 'sign-pdf-ec-done.png'), fullPage: true });
  await page.close();
});
