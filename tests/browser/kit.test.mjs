// The integrator's client module (clients/quelvar-client) in headless
// Chromium against the real helper and a SoftHSM2 token, as a page of an
// allowed origin uses it: every call resolves to the helper's answer or
// rejects with a QuelvarError carrying the helper's reason, downloads carry
// the name the helper gave them (Content-Disposition, exposed to the page),
// and every JSON reply the page received matches docs/openapi.yaml.
//
// Needs QUELVAR_HELPER_BIN; QUELVAR_TEST_OUTPUT_DIR takes a screenshot.
import assert from 'node:assert/strict';
import { X509Certificate, verify as verifySignature, constants } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { replyValidator } from './openapi.mjs';
import { launchChromium, makeLoginToken, makePdf, startSoftHelper, stopAll, tempDir } from './rig.mjs';

const ALLOWED = 'http://127.0.0.1:5050';
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');

let work;
let token;
let helper;
let server;
let context;
let page;
const check = replyValidator();

before(async () => {
  work = tempDir('browser-kit');
  token = makeLoginToken(work);
  helper = await startSoftHelper(token.conf, ALLOWED);
  server = await startDemoServer({ port: 5050 });
  context = await launchChromium(join(work, 'profile'));
  page = await context.newPage();
  await page.goto(`${ALLOWED}/`);
  await installKit();
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts: [context], servers: [server], helper, work }));

// The page gets the module and two helpers once: run(promise) gives a call's
// outcome as {value} or {error: {name, isQuelvarError, reason, status, error,
// reply}}, a download as {name, type, size, bytes (Base64), disposition};
// fromB64 makes a File. inPage(fn, arg) runs fn(arg) in the page.
async function installKit() {
  await page.evaluate(async () => {
    const kit = await import('/vendor/quelvar-client.js');
    const toB64 = async (blob) => {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    };
    const run = async (promise) => {
      try {
        const v = await promise;
        if (v && v.blob instanceof Blob) {
          return { value: { name: v.name, type: v.blob.type, size: v.blob.size, bytes: await toB64(v.blob), disposition: v.headers.get('Content-Disposition'), stamp: v.headers.get('X-Quelvar-Stamp') } };
        }
        return { value: v };
      } catch (e) {
        return { error: { name: e.name, isQuelvarError: e instanceof kit.QuelvarError, reason: e.reason, status: e.status, error: e.error, reply: e.reply } };
      }
    };
    const fromB64 = (b64, name, type) => new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type });
    window.__kit = { kit, client: kit.createClient(), run, fromB64 };
  });
}

// The page's policy allows no eval: each step is a function Playwright
// runs in the page as it is, taking the helpers from window.__kit.
function inPage(fn, arg) {
  return page.evaluate(fn, arg);
}

// A failure reply must be as described, whatever the status.
function assertDescribed(method, path, outcome) {
  const reply = outcome.error ? outcome.error.reply : outcome.value;
  if (!reply || outcome.value?.bytes) return;
  const status = outcome.error ? outcome.error.status : 200;
  assert.deepEqual(check(method, path, status, 'application/json', reply), [], `${method} ${path} ${status}`);
}

test('the client reads the helper and the token, and signs the login nonce', async () => {
  const r = await inPage(async () => {
    const { client, run } = window.__kit;
    return {
      reach: await client.reach(),
      status: await run(client.status()),
      certs: await run(client.certs()),
      wrongPin: await run(client.signChallenge({ nonce: 'desafio-1', pin: '0000' })),
      missing: await run(client.signChallenge({ nonce: 'desafio-2', pin: '' })),
    };
  });
  assert.equal(r.reach, 'ok');
  assert.equal(r.status.value.service, 'quelvar-helper');
  assertDescribed('GET', '/status', r.status);
  assert.deepEqual(r.certs.value.certs.map((c) => c.fingerprint).sort(), [token.valid, token.expired].sort());
  assertDescribed('GET', '/certs', r.certs);
  // A wrong PIN: the helper's sentence, its reason, its status, the whole reply.
  assert.equal(r.wrongPin.error.isQuelvarError, true);
  assert.equal(r.wrongPin.error.reason, 'pin_incorrect');
  assert.equal(r.wrongPin.error.status, 500);
  assert.match(r.wrongPin.error.error, /PIN incorrecto/);
  assertDescribed('POST', '/sign-challenge', r.wrongPin);
  assert.equal(r.missing.error.reason, 'bad_request');
  assert.equal(r.missing.error.status, 400);

  const signed = await inPage(
    (fp) => window.__kit.run(window.__kit.client.signChallenge({ nonce: 'desafio-3', pin: '1234', certFingerprint: fp })),
    token.valid,
  );
  assertDescribed('POST', '/sign-challenge', signed);
  assert.equal(signed.value.alg, 'RS256');
  const cert = new X509Certificate(Buffer.from(signed.value.cert_der_b64, 'base64'));
  assert.ok(verifySignature('sha256', Buffer.from('desafio-3'), { key: cert.publicKey, padding: constants.RSA_PKCS1_PADDING },
    Buffer.from(signed.value.signature_b64, 'base64')));
});

test('the client signs a PDF, names the download from the helper and reads its signatures back', async () => {
  const pdf = readFileSync(makePdf(work, 'Contrato del kit')).toString('base64');
  const r = await inPage(async ({ pdf: b64, valid, expired }) => {
    const { client, run, fromB64 } = window.__kit;
    const file = fromB64(b64, 'contrato.pdf', 'application/pdf');
    const signed = await run(client.signPdf({ file, pin: '1234', certFingerprint: valid, tsaUrl: ' ', appearance: { default_style: 'COMPACT' } }));
    const blob = signed.value ? fromB64(signed.value.bytes, signed.value.name, 'application/pdf') : null;
    return {
      signed,
      report: blob ? await run(client.verifyPdf(blob)) : null,
      expired: await run(client.signPdf({ file, pin: '1234', certFingerprint: expired, tsaUrl: ' ' })),
      badStyle: await run(client.signPdf({ file, pin: '1234', tsaUrl: ' ', appearance: '{"default_style": ' })),
      notPdf: await run(client.verifyPdf(fromB64(btoa('no soy un PDF'), 'texto.pdf', 'application/pdf'))),
    };
  }, { pdf, valid: token.valid, expired: token.expired });

  assert.ok(r.signed.value, JSON.stringify(r.signed.error));
  assert.equal(r.signed.value.name, 'firmado.pdf');
  assert.match(r.signed.value.disposition ?? '', /firmado\.pdf/, 'the page reads Content-Disposition');
  assert.equal(r.signed.value.stamp, 'visible', 'the page reads X-Quelvar-Stamp');
  assert.equal(Buffer.from(r.signed.value.bytes, 'base64').subarray(0, 5).toString(), '%PDF-');
  assertDescribed('POST', '/verify-pdf', r.report);
  assert.equal(r.report.value.signatures.length, 1);
  assert.equal(r.report.value.signatures[0].integrity, 'ok');
  assert.equal(r.report.value.signatures[0].signer.common_name, 'Ana Prueba');
  for (const [name, outcome, reason] of [
    ['expired certificate', r.expired, 'cert_expired'],
    ['appearance that is not JSON', r.badStyle, 'appearance_invalid'],
    ['a file that is not a PDF', r.notPdf, 'pdf_damaged'],
  ]) {
    assert.equal(outcome.error?.reason, reason, `${name}: ${JSON.stringify(outcome.error)}`);
    assert.equal(outcome.error.status, 400, name);
    assert.ok(outcome.error.error, `${name}: a sentence for the user`);
    assertDescribed('POST', name === 'a file that is not a PDF' ? '/verify-pdf' : '/sign-pdf', outcome);
  }
});

test('the client seals for the token and opens with it; it refuses an empty co-signing list before the PIN', async () => {
  const r = await inPage(async () => {
    const { client, run, fromB64 } = window.__kit;
    const { certs } = await client.certs();
    const me = certs.find((c) => c.common_name === 'Ana Prueba');
    const secret = new File([new TextEncoder().encode('informe reservado')], 'informe.txt', { type: 'text/plain' });
    const sealed = await run(client.encrypt({ file: secret, recipients: [{ cert_der_b64: me.cert_der_b64, common_name: me.common_name }] }));
    const container = sealed.value ? fromB64(sealed.value.bytes, sealed.value.name, 'application/octet-stream') : null;
    const opened = container ? await run(client.decrypt({ file: container, pin: '1234' })) : null;
    return {
      sealed,
      opened,
      openedText: opened?.value ? atob(opened.value.bytes) : null,
      empty: await run(client.decryptSignEncrypt({ file: container, pin: '1234', recipients: [] })),
      noRecipients: await run(client.encrypt({ file: secret, recipients: [] })),
    };
  });
  assert.ok(r.sealed.value, JSON.stringify(r.sealed.error));
  assert.equal(r.sealed.value.name, 'informe.txt.encbox');
  assert.equal(Buffer.from(r.sealed.value.bytes, 'base64').subarray(0, 4).toString(), 'CRBX');
  assert.equal(r.opened.value.name, 'informe.txt');
  assert.equal(r.openedText, 'informe reservado');
  assert.equal(r.empty.error.reason, 'bad_request');
  assert.equal(r.empty.error.status, 0, 'refused by the client: nothing was sent');
  assert.equal(r.noRecipients.error.reason, 'bad_request');
  assertDescribed('POST', '/encrypt', r.noRecipients);
});

test('the client tells an unreachable helper from a refusal', async () => {
  const r = await inPage(async () => {
    const { kit } = window.__kit;
    const nowhere = kit.createClient({ helperUrl: 'http://127.0.0.1:5098' });
    let error = null;
    try {
      await nowhere.status();
    } catch (e) {
      error = { reason: e.reason, status: e.status, isQuelvarError: e instanceof kit.QuelvarError, message: e.message };
    }
    return { reach: await nowhere.reach(), error };
  });
  assert.equal(r.reach, 'down');
  assert.deepEqual([r.error.isQuelvarError, r.error.reason, r.error.status], [true, 'unreachable', 0]);
  assert.match(r.error.message, /No se pudo contactar a Quelvar/);
  await page.screenshot({ path: join(OUTPUT_DIR, 'kit-page.png') });
});
