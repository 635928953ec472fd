// "Firmar PDF" of the demo web application in headless Chromium against the
// real helper and a SoftHSM2 token holding a signing certificate: the page
// sends the form, the download "firmado.pdf" is checked with pdfsig and
// qpdf --check; a wrong PIN shows the helper's message; "Firmar varios PDF"
// signs a batch with one PIN and shows the result of each file.
//
// Needs QUELVAR_HELPER_BIN; QUELVAR_TEST_OUTPUT_DIR takes the screenshots.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { SOFTHSM_MODULE, launchChromium, makePdf, makeSoftToken, removeDir, startHelper, tempDir } from './rig.mjs';

const ALLOWED = 'http://127.0.0.1:5050';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');

let work;
let helper;
let server;
let context;

// A self-signed certificate and its key, written into the token "browser"
// (PIN 1234) under one CKA_ID.
function provisionCert(dir, conf, { id, cn, keyUsage }) {
  const key = join(dir, `key-${id}.pem`);
  const cert = join(dir, `cert-${id}.der`);
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-outform', 'DER', '-out', cert,
    '-days', '30', '-subj', cn, '-addext', `keyUsage=critical,${keyUsage}`,
  ], { stdio: 'ignore' });
  const env = { ...process.env, SOFTHSM2_CONF: conf };
  execFileSync('softhsm2-util', ['--import', key, '--token', 'browser', '--label', `K${id}`, '--id', id, '--pin', '1234'], { env, stdio: 'ignore' });
  execFileSync('pkcs11-tool', ['--module', SOFTHSM_MODULE, '--token-label', 'browser', '--login', '--pin', '1234',
    '--write-object', cert, '--type', 'cert', '--id', id, '--label', `C${id}`], { env, stdio: 'ignore' });
}

// An encryption-only certificate first, then the signing one: the page
// must preselect the signing one.
function provisionSigner(dir, conf) {
  provisionCert(dir, conf, { id: '01', cn: '/CN=Solo Cifrado', keyUsage: 'keyEncipherment' });
  provisionCert(dir, conf, { id: '02', cn: '/CN=Firmante del Navegador/serialNumber=CUIT 20111222333',
    keyUsage: 'digitalSignature,nonRepudiation' });
}

before(async () => {
  const binary = process.env.QUELVAR_HELPER_BIN;
  assert.ok(binary, 'QUELVAR_HELPER_BIN must name the helper binary');
  work = tempDir('browser-sign');
  const conf = makeSoftToken(work);
  provisionSigner(work, conf);
  helper = await startHelper(binary, {
    SOFTHSM2_CONF: conf,
    HELPER_PKCS11_MODULES: SOFTHSM_MODULE,
    HELPER_ALLOWED_ORIGINS: ALLOWED,
  });
  server = await startDemoServer({ port: 5050 });
  context = await launchChromium(join(work, 'profile'));
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(async () => {
  await context?.close();
  server?.closeAllConnections();
  server?.close();
  if (helper?.running()) helper.child.kill('SIGKILL');
  removeDir(work);
});

async function openSignPanel() {
  const page = await context.newPage();
  await page.goto(`${ALLOWED}/`);
  // The panel lists the token's certificates as soon as it loads.
  await page.waitForSelector('#signpdf-cert option:nth-child(3)', { state: 'attached' });
  return page;
}

test('the page signs a PDF and the download validates', async () => {
  const page = await openSignPanel();
  const pdf = makePdf(work);
  const options = await page.$$eval('#signpdf-cert option', (all) => all.map((o) => ({ value: o.value, text: o.textContent })));
  const certOption = options.find((o) => /Firmante del Navegador/.test(o.text));
  assert.ok(certOption, JSON.stringify(options));
  assert.match(certOption.value, /^[0-9a-f]{64}$/);
  // The signing certificate is preselected, not the encryption-only one.
  assert.equal(await page.inputValue('#signpdf-cert'), certOption.value);

  await page.setInputFiles('#signpdf-file', pdf);
  await page.selectOption('#signpdf-cert', certOption.value);
  await page.fill('#signpdf-pin', '1234');
  await page.selectOption('#signpdf-style', 'FULL');
  await page.fill('#signpdf-reason', 'Conformidad');
  await page.fill('#signpdf-location', 'Mendoza');
  await page.check('#signpdf-custom');
  await page.fill('#signpdf-x', '60');
  await page.fill('#signpdf-y', '500');
  await page.check('#signpdf-no-tsa'); // the test never reaches a public time-stamp service
  await page.check('#signpdf-lock');
  // «Nivel de firma» is sent, and the level reached is said.
  await page.selectOption('#signpdf-level', 'B-B');
  await page.screenshot({ path: join(OUTPUT_DIR, 'sign-pdf-form.png'), fullPage: true });

  const download = page.waitForEvent('download');
  await page.click('#signpdf-submit');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'firmado.pdf');
  const saved = join(work, 'firmado.pdf');
  await file.saveAs(saved);
  assert.equal(await page.getAttribute('#signpdf-message', 'data-tone'), 'ok');
  assert.match(await page.textContent('#signpdf-message'), /Nivel alcanzado: B-B\./);
  assert.equal(await page.inputValue('#signpdf-pin'), '', 'the PIN does not stay in the page');

  const original = readFileSync(pdf);
  const signed = readFileSync(saved);
  assert.ok(signed.subarray(0, original.length).equals(original), 'the original bytes open the signed file');
  const sig = spawnSync('pdfsig', [saved], { encoding: 'utf8' });
  assert.match(sig.stdout, /Signature is Valid\./, sig.stdout);
  assert.match(sig.stdout, /Total document signed/, sig.stdout);
  assert.match(sig.stdout, /Firmante del Navegador/, sig.stdout);
  const check = spawnSync('qpdf', ['--check', saved], { encoding: 'utf8' });
  assert.equal(check.status, 0, check.stdout + check.stderr);
  spawnSync('pdftoppm', ['-png', '-r', '80', '-singlefile', saved, join(OUTPUT_DIR, 'sign-pdf-result')]);
  await page.screenshot({ path: join(OUTPUT_DIR, 'sign-pdf-done.png'), fullPage: true });
  await page.close();
});

test('a wrong PIN shows the helper\'s message and nothing is downloaded', async () => {
  const page = await openSignPanel();
  await page.setInputFiles('#signpdf-file', makePdf(work));
  await page.fill('#signpdf-pin', '9999');
  await page.check('#signpdf-no-tsa');
  await page.click('#signpdf-submit');
  await page.waitForSelector('#signpdf-message[data-tone="error"]');
  assert.match(await page.textContent('#signpdf-message'), /^PIN incorrecto\./);
  assert.equal(await page.isHidden('#signpdf-download'), true);
  await page.close();
});

test('"Firmar varios PDF" signs several files with one PIN and shows each result', async () => {
  const page = await openSignPanel();
  await page.waitForSelector('#batch-cert option:nth-child(2)', { state: 'attached' });
  const first = makePdf(work);
  const second = join(work, 'anexo.pdf');
  writeFileSync(second, readFileSync(first));
  const broken = join(work, 'roto.pdf');
  writeFileSync(broken, '%PDF-1.4\nesto no es un PDF\n');
  await page.setInputFiles('#batch-files', [first, second, broken]);
  assert.equal(await page.textContent('#batch-count'), '3 archivos elegidos');
  await page.fill('#batch-pin', '1234');
  await page.selectOption('#batch-style', 'COMPACT');
  await page.check('#batch-no-tsa');
  await page.locator('#batch-panel').screenshot({ path: join(OUTPUT_DIR, 'batch-form.png') });

  const download = page.waitForEvent('download');
  await page.click('#batch-submit');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'firmados.zip');
  const saved = join(work, 'firmados.zip');
  await file.saveAs(saved);
  await page.waitForSelector('#batch-message[data-tone="warn"]');
  assert.match(await page.textContent('#batch-message'), /^Se firmaron 2 documentos y 1 no se pudo firmar/);
  assert.equal(await page.inputValue('#batch-pin'), '', 'the PIN does not stay in the page');
  const rows = await page.$$eval('#batch-results tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(rows.map((r) => r[0]), ['contrato.pdf', 'anexo.pdf', 'roto.pdf']);
  assert.equal(rows[0][1], 'Firmado: firmado-contrato.pdf');
  assert.match(rows[2][1], /no parece ser un PDF válido/);
  await page.locator('#batch-panel').screenshot({ path: join(OUTPUT_DIR, 'batch-done.png') });

  const out = join(work, 'firmados');
  const unzip = spawnSync('python3', ['-m', 'zipfile', '-e', saved, out], { encoding: 'utf8' });
  assert.equal(unzip.status, 0, unzip.stderr);
  for (const name of ['firmado-contrato.pdf', 'firmado-anexo.pdf']) {
    const sig = spawnSync('pdfsig', [join(out, name)], { encoding: 'utf8' });
    assert.match(sig.stdout, /Signature is Valid\./, sig.stdout);
  }
  const result = JSON.parse(readFileSync(join(out, 'resultado.json'), 'utf8'));
  assert.equal(result.signed, 2);
  await page.close();
});
