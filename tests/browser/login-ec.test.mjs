// A token with elliptic-curve keys through the demo page in headless
// Chromium: the page logs in with a P-256 and a P-384 certificate (the
// helper signs with ECDSA, the demo server verifies), the certificate list
// shows the key types, and the page signs a PDF with the P-384 key that
// pdfsig accepts.
//
// Needs QUELVAR_HELPER_BIN; screenshots go to QUELVAR_TEST_OUTPUT_DIR.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { SOFTHSM_MODULE, launchChromium, makeEcLoginToken, removeDir, startHelper, tempDir } from './rig.mjs';

const SITE = 'http://127.0.0.1:5050';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');

let work;
let token;
let helper;
let site;
let context;

before(async () => {
  const binary = process.env.QUELVAR_HELPER_BIN;
  assert.ok(binary, 'QUELVAR_HELPER_BIN must name the helper binary');
  work = tempDir('login-ec');
  token = makeEcLoginToken(work);
  helper = await startHelper(binary, {
    SOFTHSM2_CONF: token.conf,
    HELPER_PKCS11_MODULES: SOFTHSM_MODULE,
    HELPER_ALLOWED_ORIGINS: SITE,
  });
  site = await startDemoServer({ port: 5050, caFile: token.ca.pem });
  context = await launchChromium(join(work, 'profile'));
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(async () => {
  await context?.close();
  site?.closeAllConnections();
  site?.close();
  if (helper?.running()) helper.child.kill('SIGKILL');
  removeDir(work);
});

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

// A one-page PDF, written by qpdf from a hand-made file.
function makePdf(dir) {
  const content = 'BT /F1 20 Tf 72 760 Td (Firmado con una clave EC) Tj ET';
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.7\n';
  const offsets = objs.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(join(dir, 'raw.pdf'), out);
  execFileSync('qpdf', [join(dir, 'raw.pdf'), join(dir, 'ec.pdf')]);
  return join(dir, 'ec.pdf');
}

test('the page signs a PDF with the P-384 key', async () => {
  const page = await openSite();
  await page.waitForSelector(`#signpdf-cert option[value="${token.p384}"]`, { state: 'attached' });
  await page.setInputFiles('#signpdf-file', makePdf(work));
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
