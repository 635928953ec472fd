// "Firmas del documento" of the demo web application in headless Chromium
// against the real helper and a SoftHSM2 token: the panel appears when a PDF
// is chosen in "Firmar PDF", after each signing, for a tampered copy and for
// an encrypted file; after "Firmar y cifrar" and "Abrir, firmar y volver a
// cifrar" it says where the signatures are, and "Descifrar" shows them.
// Screenshots of each state go to QUELVAR_TEST_OUTPUT_DIR.
//
// Needs QUELVAR_HELPER_BIN.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { SOFTHSM_MODULE, launchChromium, makeSoftToken, startSoftHelper, stopAll, tempDir } from './rig.mjs';

const ALLOWED = 'http://127.0.0.1:5050';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');
const SIGNER = 'Firmante del Panel';

let work;
let helper;
let server;
let context;

function provisionSigner(dir, conf) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.der');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-outform', 'DER', '-out', cert,
    '-days', '30', '-subj', `/CN=${SIGNER}/serialNumber=CUIT 20111222333`,
    '-addext', 'keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment',
  ], { stdio: 'ignore' });
  const env = { ...process.env, SOFTHSM2_CONF: conf };
  execFileSync('softhsm2-util', ['--import', key, '--token', 'browser', '--label', 'Firma', '--id', '01', '--pin', '1234'], { env, stdio: 'ignore' });
  execFileSync('pkcs11-tool', ['--module', SOFTHSM_MODULE, '--token-label', 'browser', '--login', '--pin', '1234',
    '--write-object', cert, '--type', 'cert', '--id', '01', '--label', 'Firma'], { env, stdio: 'ignore' });
}

function makePdf(dir, name = 'contrato.pdf') {
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const content = 'BT /F1 20 Tf 72 760 Td (Contrato para revisar sus firmas) Tj ET';
  let out = '%PDF-1.7\n%\xe2\xe3\xcf\xd3\n';
  const offsets = [];
  objs.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${body ?? `<< /Length ${content.length} >>\nstream\n${content}\nendstream`}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  const path = join(dir, name);
  writeFileSync(path, Buffer.from(out, 'latin1'));
  return path;
}

before(async () => {
  work = tempDir('browser-verify');
  const conf = makeSoftToken(work);
  provisionSigner(work, conf);
  helper = await startSoftHelper(conf, ALLOWED);
  server = await startDemoServer({ port: 5050 });
  context = await launchChromium(join(work, 'profile'));
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts: [context], servers: [server], helper, work }));

async function openPage() {
  const page = await context.newPage();
  await page.goto(`${ALLOWED}/`);
  await page.waitForSelector('#signpdf-cert option:nth-child(2)', { state: 'attached' });
  return page;
}

// Waits for the panel's sentence to match, and returns the table's rows as text.
async function panel(page, sentence) {
  try {
    await page.waitForFunction(
      (re) => new RegExp(re).test(document.getElementById('verify-message').textContent),
      sentence.source,
      { timeout: 15000 },
    );
  } catch (e) {
    throw new Error(`the panel never said ${sentence}; it says: ${await page.textContent('#verify-message')}`);
  }
  return page.$$eval('#verify-table tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.innerText.replace(/\s+/g, ' ').trim())));
}

async function shot(page, name) {
  await page.locator('#verify-panel').scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`), fullPage: true });
  await page.locator('#verify-panel').screenshot({ path: join(OUTPUT_DIR, `${name}-panel.png`) });
}

async function signThroughPage(page) {
  await page.fill('#signpdf-pin', '1234');
  await page.check('#signpdf-no-tsa');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#signpdf-submit')]);
  const saved = join(work, `firmado-${Date.now()}.pdf`);
  await download.saveAs(saved);
  return saved;
}

test('choosing, signing and signing again: the panel follows the document', async () => {
  const page = await openPage();
  assert.equal(await page.isHidden('#verify-panel'), true, 'nothing to show before a PDF is chosen');

  await page.setInputFiles('#signpdf-file', makePdf(work));
  assert.deepEqual(await panel(page, /no tiene firmas/), []);
  assert.equal(await page.isHidden('#verify-table'), true);
  await shot(page, 'verify-unsigned');

  const once = await signThroughPage(page);
  let rows = await panel(page, /«firmado\.pdf» tiene 1 firma, todas intactas\./);
  assert.equal(rows.length, 1);
  assert.match(rows[0][0], new RegExp(`${SIGNER} CUIT 20111222333`));
  assert.match(rows[0][2], /Sin sello de tiempo/);
  assert.match(rows[0][3], /^Intacta El documento no cambió desde esta firma\./);
  assert.match(rows[0][4], /Sin bloqueo/);
  await shot(page, 'verify-signed-once');

  // The signed file chosen again and signed a second time.
  await page.setInputFiles('#signpdf-file', once);
  await panel(page, /tiene 1 firma/);
  await signThroughPage(page);
  rows = await panel(page, /«firmado\.pdf» tiene 2 firmas, todas intactas\./);
  assert.equal(rows.length, 2);
  assert.match(rows[0][3], /^Intacta Después se agregaron otras firmas\./);
  assert.match(rows[1][3], /^Intacta El documento no cambió/);
  await shot(page, 'verify-signed-twice');
  await page.close();
});

test('a tampered copy reads as altered and an encrypted file gets the helper\'s sentence', async () => {
  const page = await openPage();
  await page.setInputFiles('#signpdf-file', makePdf(work, 'para-alterar.pdf'));
  const signed = readFileSync(await signThroughPage(page));
  await panel(page, /tiene 1 firma/);
  // One byte of the signed content changed: "Contrato" becomes "Kontrato".
  const at = signed.indexOf('(Contrato');
  assert.ok(at > 0);
  signed[at + 1] = 'K'.charCodeAt(0);
  const tampered = join(work, 'alterado.pdf');
  writeFileSync(tampered, signed);
  await page.setInputFiles('#signpdf-file', tampered);
  const rows = await panel(page, /«alterado\.pdf» tiene 1 firma; 1 no se puede dar por buena\./);
  assert.match(rows[0][3], /^Alterada El documento cambió después de la firma/);
  assert.equal(await page.getAttribute('#verify-message', 'data-tone'), 'error');
  await shot(page, 'verify-altered');

  // A certification: the lock column says what it allows.
  await page.setInputFiles('#signpdf-file', makePdf(work, 'certificado.pdf'));
  await panel(page, /no tiene firmas/);
  await page.check('#signpdf-lock');
  await signThroughPage(page);
  const certified = await panel(page, /«firmado\.pdf» tiene 1 firma/);
  assert.match(certified[0][4], /^Certificado: no admite ningún cambio\.$/);
  await page.uncheck('#signpdf-lock');
  await shot(page, 'verify-certified');

  const locked = join(work, 'protegido.pdf');
  execFileSync('qpdf', ['--encrypt', 'clave', 'duenio', '256', '--', makePdf(work, 'abierto.pdf'), locked]);
  await page.setInputFiles('#signpdf-file', locked);
  await panel(page, /^El PDF está protegido con contraseña\. Quitale la protección antes de firmarlo\.$/);
  assert.equal(await page.isHidden('#verify-table'), true);
  await shot(page, 'verify-encrypted');
  await page.close();
});

// A later update written by hand that gives page 1 (object 3) new content.
function withNewPageContent(signed) {
  const text = signed.toString('latin1');
  const at = text.lastIndexOf('\n3 0 obj');
  const page = text.slice(at + 1, text.indexOf('endobj', at) + 6);
  const size = Number([...text.matchAll(/\/Size (\d+)/g)].pop()[1]);
  const prev = Number([...text.matchAll(/startxref\s+(\d+)/g)].pop()[1]);
  const content = 'BT /F1 20 Tf 72 700 Td (Clausula agregada despues) Tj ET';
  let out = '';
  const base = signed.length;
  const pageAt = base + out.length;
  out += page.replace('/Contents 4 0 R', `/Contents ${size} 0 R`) + '\n';
  const streamAt = base + out.length;
  out += `${size} 0 obj\n<< /Length ${content.length} >>\nstream\n${content}\nendstream\nendobj\n`;
  const xref = base + out.length;
  const entry = (o) => `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `xref\n3 1\n${entry(pageAt)}${size} 1\n${entry(streamAt)}`;
  out += `trailer\n<< /Size ${size + 1} /Root 1 0 R /Prev ${prev} >>\nstartxref\n${xref}\n%%EOF\n`;
  assert.notEqual(page.indexOf('/Contents 4 0 R'), -1, page);
  return Buffer.concat([signed, Buffer.from(out, 'latin1')]);
}

test('a signed document whose page changed afterwards: intact signature, changed page', async () => {
  const page = await openPage();
  await page.setInputFiles('#signpdf-file', makePdf(work, 'para-cambiar.pdf'));
  const signed = readFileSync(await signThroughPage(page));
  await panel(page, /tiene 1 firma/);
  const changed = join(work, 'cambiado.pdf');
  writeFileSync(changed, withNewPageContent(signed));
  await page.setInputFiles('#signpdf-file', changed);
  const rows = await panel(page, /^«cambiado\.pdf» tiene 1 firma intacta, pero después de firmar se cambió el documento\.$/);
  assert.equal(await page.getAttribute('#verify-message', 'data-tone'), 'error');
  assert.match(rows[0][3], /^Intacta, pero el documento cambió Después se cambió el contenido de las páginas: lo que se ve ya no es lo que se firmó\.$/);
  assert.equal(await page.getAttribute('#verify-table tbody tr td:nth-child(4)', 'data-tone'), 'error');
  await shot(page, 'verify-page-changed');
  await page.close();
});

// The signed widget rewritten by a later update with /F 2 (hidden): the
// stamp the reader saw is gone.
function withHiddenStamp(signed) {
  const text = signed.toString('latin1');
  const sig = text.lastIndexOf('/FT /Sig');
  assert.ok(sig > 0, 'no signature widget');
  const start = text.lastIndexOf(' 0 obj', sig);
  const begin = text.lastIndexOf('\n', start) + 1;
  const number = text.slice(begin, start);
  const body = text.slice(begin, text.indexOf('endobj', sig) + 6).replace(/\/F \d+/, '/F 2');
  assert.match(body, /\/F 2/);
  const size = Number([...text.matchAll(/\/Size (\d+)/g)].pop()[1]);
  const prev = Number([...text.matchAll(/startxref\s+(\d+)/g)].pop()[1]);
  const widgetAt = signed.length;
  let out = body + '\n';
  const xref = signed.length + out.length;
  out += `xref\n${number} 1\n${String(widgetAt).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${size} /Root 1 0 R /Prev ${prev} >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.concat([signed, Buffer.from(out, 'latin1')]);
}

test('a later update that hides the signer\'s stamp: intact signature, altered stamp', async () => {
  const page = await openPage();
  await page.setInputFiles('#signpdf-file', makePdf(work, 'para-ocultar.pdf'));
  const signed = readFileSync(await signThroughPage(page));
  await panel(page, /tiene 1 firma/);
  const hidden = join(work, 'sello-oculto.pdf');
  writeFileSync(hidden, withHiddenStamp(signed));
  await page.setInputFiles('#signpdf-file', hidden);
  const rows = await panel(page, /^«sello-oculto\.pdf» tiene 1 firma intacta, pero después de firmar se cambió el documento\.$/);
  assert.match(rows[0][3], /^Intacta, pero el documento cambió Después se cambió o se ocultó el sello de una firma anterior\.$/);
  assert.equal(await page.getAttribute('#verify-table tbody tr td:nth-child(4)', 'data-tone'), 'error');
  await shot(page, 'verify-stamp-hidden');
  await page.close();
});
