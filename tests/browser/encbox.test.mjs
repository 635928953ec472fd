// The demo page's container forms in headless Chromium against the real
// helper: "Cifrar" seals a file for the token's certificate (picked from
// /certs) and a pasted one, "Descifrar" opens the download with the PIN,
// "Firmar y cifrar" and "Abrir, firmar y volver a cifrar" sign a PDF and
// co-sign it while it travels sealed (pdfsig checks the signatures).
// The token is the demo's own SoftHSM2 token, made by the same script as
// under `make run` (SoftHSM2 2.6 refuses RSA-OAEP-SHA-256, so the helper
// unwraps with raw RSA); what is sealed for the outside recipient is checked
// here with node:crypto, what is sealed for the token is opened by the page.
//
// Needs QUELVAR_HELPER_BIN; QUELVAR_TEST_OUTPUT_DIR takes the screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createDecipheriv, createHash, privateDecrypt, constants as cryptoConstants } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { helperBinary, launchChromium, makePdf, startHelper, stopAll, tempDir } from './rig.mjs';

const ALLOWED = 'http://127.0.0.1:5050';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');

let work;
let helper;
let server;
let context;
let token;
let outsider;
let pin;
const ROOT = new URL('../..', import.meta.url).pathname;

function makeHolder(dir, name, cn) {
  const key = join(dir, `${name}.key.pem`);
  const pem = join(dir, `${name}.crt.pem`);
  const der = join(dir, `${name}.crt.der`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', pem, '-subj', `/CN=${cn}`, '-days', '30'], { stdio: 'ignore' });
  execFileSync('openssl', ['x509', '-in', pem, '-outform', 'DER', '-out', der], { stdio: 'ignore' });
  const derBytes = readFileSync(der);
  return { key, pem, der, cn, fingerprint: createHash('sha256').update(derBytes).digest('hex') };
}

// Splits a container and opens it with one holder's private key.
function openContainer(bytes, holder) {
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'CRBX');
  const n = bytes.readUInt32BE(8);
  const header = JSON.parse(bytes.subarray(12, 12 + n).toString('utf8'));
  const payload = bytes.subarray(12 + n);
  const entry = header.recipients.find((r) => r.fingerprint === holder.fingerprint);
  assert.ok(entry, `no entry for ${holder.cn}`);
  const key = privateDecrypt(
    { key: readFileSync(holder.key), padding: cryptoConstants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' },
    Buffer.from(entry.wrapped_key_b64, 'base64'),
  );
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(header.nonce_b64, 'base64'));
  decipher.setAuthTag(payload.subarray(payload.length - 16));
  const content = Buffer.concat([decipher.update(payload.subarray(0, payload.length - 16)), decipher.final()]);
  return { header, content };
}

// pdfsig's verdict on a signed PDF: how many signatures are valid.
function validSignatures(dir, pdf) {
  const path = join(dir, `check-${Date.now()}.pdf`);
  writeFileSync(path, pdf);
  let out;
  try {
    out = execFileSync('pdfsig', [path], { encoding: 'utf8' });
  } catch (err) {
    out = `${err.stdout}`;
  }
  return { valid: (out.match(/Signature is Valid\./g) || []).length, whole: out.includes('Total document signed'), out };
}

async function downloaded(page, click) {
  const [download] = await Promise.all([page.waitForEvent('download'), click()]);
  const path = join(work, `dl-${Date.now()}-${download.suggestedFilename()}`);
  await download.saveAs(path);
  return { name: download.suggestedFilename(), bytes: readFileSync(path), path };
}

before(async () => {
  work = tempDir('browser-encbox');
  outsider = makeHolder(work, 'outsider', 'Destinataria Externa');
  // The demo token, as `make run` makes it.
  const demo = join(work, 'demo-token');
  const provisioned = execFileSync(join(ROOT, 'tools/provision/provision-demo-token.sh'), [demo], { encoding: 'utf8' });
  pin = /PIN del token demo: (\d+)/.exec(provisioned)[1];
  helper = await startHelper(helperBinary(), {
    HELPER_PKCS11_MODULES: '/usr/lib/softhsm/libsofthsm2.so',
    SOFTHSM2_CONF: join(demo, 'softhsm2.conf'),
  });
  const certs = await (await fetch('http://127.0.0.1:5099/certs', { headers: { Origin: ALLOWED } })).json();
  assert.equal(certs.certs.length, 1, JSON.stringify(certs));
  token = { cn: certs.certs[0].common_name, fingerprint: certs.certs[0].fingerprint };
  server = await startDemoServer({ port: 5050 });
  context = await launchChromium(join(work, 'profile'));
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts: [context], servers: [server], helper, work }));

test('Cifrar seals for a token certificate and a pasted one; Descifrar opens it with the PIN', async () => {
  const page = await context.newPage();
  await page.goto(`${ALLOWED}/`);
  await page.waitForSelector('#status-message[data-tone]');

  await page.click('#enc-load-certs');
  await page.waitForSelector('#enc-cert-list input[type=checkbox]');
  assert.match(await page.textContent('#enc-cert-list'), /Usuario Demo/);
  await page.check('#enc-cert-list input[type=checkbox]');
  await page.fill('#enc-pasted', readFileSync(outsider.pem, 'utf8'));
  await page.fill('#enc-pasted-name', outsider.cn);
  const content = Buffer.from('Contrato de prueba — cláusula ñ\n'.repeat(200));
  await page.setInputFiles('#enc-file', { name: 'contrato año.txt', mimeType: 'text/plain', buffer: content });
  const sealed = await downloaded(page, () => page.click('#enc-submit'));
  assert.equal(sealed.name, 'contrato año.txt.encbox');
  assert.equal(await page.getAttribute('#enc-message', 'data-tone'), 'ok');

  // The outside recipient opens it with their own key; the token below.
  const { header, content: forOutsider } = openContainer(sealed.bytes, outsider);
  assert.deepEqual(forOutsider, content);
  assert.equal(header.filename, 'contrato año.txt');
  assert.deepEqual(header.recipients.map((r) => r.common_name), ['Usuario Demo', 'Destinataria Externa']);
  await page.screenshot({ path: join(OUTPUT_DIR, 'demo-encbox-sealed.png'), fullPage: true });

  // A wrong PIN: the helper's message, and the PIN field is cleared.
  await page.setInputFiles('#dec-file', sealed.path);
  await page.fill('#dec-pin', '000000');
  await page.click('#dec-submit');
  await page.waitForSelector('#dec-message[data-tone=error]');
  assert.match(await page.textContent('#dec-message'), /^PIN incorrecto\./);
  assert.equal(await page.inputValue('#dec-pin'), '');
  await page.screenshot({ path: join(OUTPUT_DIR, 'demo-encbox-wrong-pin.png'), fullPage: true });

  await page.fill('#dec-pin', pin);
  const opened = await downloaded(page, () => page.click('#dec-submit'));
  assert.equal(opened.name, 'contrato año.txt');
  assert.deepEqual(opened.bytes, content);
  assert.equal(await page.getAttribute('#dec-message', 'data-tone'), 'ok');
  await page.screenshot({ path: join(OUTPUT_DIR, 'demo-encbox-opened.png'), fullPage: true });
  await page.close();
});

test('Cifrar and Descifrar say what is missing before calling the helper', async () => {
  const page = await context.newPage();
  await page.goto(`${ALLOWED}/`);
  await page.setInputFiles('#enc-file', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
  await page.click('#enc-submit');
  assert.equal(await page.textContent('#enc-message'), 'Elegí al menos un destinatario o pegá su certificado.');
  await page.fill('#enc-pasted', 'esto no es un certificado');
  await page.click('#enc-submit');
  assert.equal(await page.textContent('#enc-message'), 'El certificado pegado no es PEM ni Base64 válido.');
  // Not a container: the helper's own refusal.
  await page.setInputFiles('#dec-file', { name: 'x.encbox', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') });
  await page.fill('#dec-pin', pin);
  await page.click('#dec-submit');
  await page.waitForSelector('#dec-message[data-tone=error]');
  assert.equal(await page.textContent('#dec-message'), 'No es un .encbox válido');
  await page.close();
});

test('Firmar y cifrar, then Abrir, firmar y volver a cifrar: two valid signatures for the recipients chosen', async () => {
  const page = await context.newPage();
  await page.goto(`${ALLOWED}/`);
  await page.click('#enc-load-certs');
  await page.waitForSelector('#enc-cert-list input[type=checkbox]');
  await page.check('#enc-cert-list input[type=checkbox]');
  await page.fill('#enc-pasted', readFileSync(outsider.pem, 'utf8'));
  await page.fill('#enc-pasted-name', outsider.cn);
  const pdf = readFileSync(makePdf(work, 'Contrato de prueba'));

  await page.setInputFiles('#sae-file', { name: 'contrato.pdf', mimeType: 'application/pdf', buffer: pdf });
  await page.fill('#sae-pin', pin);
  // The signing options of "Firmar PDF": the token's signing certificate
  // preselected, a stamp style, a time-stamp field.
  await page.waitForSelector('#sae-cert option:nth-child(2)', { state: 'attached' });
  assert.equal(await page.inputValue('#sae-cert'), token.fingerprint);
  assert.equal(await page.inputValue('#dse-cert'), token.fingerprint);
  await page.selectOption('#sae-style', 'COMPACT');
  assert.ok(await page.isDisabled('#sae-tsa') === false);
  await page.check('#sae-no-tsa');
  assert.ok(await page.isDisabled('#sae-tsa'));
  const sealed = await downloaded(page, () => page.click('#sae-submit'));
  assert.equal(sealed.name, 'contrato.pdf.signed.encbox');
  assert.equal(await page.inputValue('#sae-pin'), '');
  const first = openContainer(sealed.bytes, outsider);
  assert.equal(first.header.filename, 'contrato.pdf');
  assert.equal(first.header.creator_cn, token.cn);
  assert.equal(first.header.creator_fp, token.fingerprint);
  const once = validSignatures(work, first.content);
  assert.equal(once.valid, 1, once.out);

  await page.setInputFiles('#dse-file', sealed.path);
  await page.fill('#dse-pin', pin);
  await page.check('#dse-no-tsa');
  const cosigned = await downloaded(page, () => page.click('#dse-submit'));
  assert.equal(cosigned.name, 'cofirmado.encbox');
  assert.equal(await page.getAttribute('#dse-message', 'data-tone'), 'ok');
  const { header, content } = openContainer(cosigned.bytes, outsider);
  assert.equal(header.filename, 'contrato.pdf');
  assert.deepEqual(content.subarray(0, first.content.length), first.content, 'the first revision is kept');
  const twice = validSignatures(work, content);
  assert.equal(twice.valid, 2, twice.out);
  assert.ok(twice.whole, twice.out);
  await page.screenshot({ path: join(OUTPUT_DIR, 'demo-encbox-cosigned.png'), fullPage: true });

  // The token opens the co-signed container too, through "Descifrar".
  await page.setInputFiles('#dec-file', cosigned.path);
  await page.fill('#dec-pin', pin);
  const opened = await downloaded(page, () => page.click('#dec-submit'));
  assert.equal(opened.name, 'contrato.pdf');
  assert.deepEqual(opened.bytes, content);
  await page.screenshot({ path: join(OUTPUT_DIR, 'demo-encbox-cosigned-opened.png'), fullPage: true });
  await page.close();
});
