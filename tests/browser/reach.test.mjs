// What the demo page tells when it gets no answer, and what it does with a
// failure's "reason" and a token's PIN state, in headless Chromium against
// the real helper on the fake PKCS#11 module (whose PIN flags a test can
// set):
//   - the three reachability states: the browser does not permit the public
//     site (no local-network grant), the helper refuses the origin, the
//     helper is not running; and the granted site that works;
//   - a wrong PIN focuses the PIN field again ("pin_incorrect");
//   - a token on its last PIN try or with few tries left is announced under
//     the PIN field before anything is typed.
// Screenshots of every state land in QUELVAR_TEST_OUTPUT_DIR.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';
import { issueTestCertificate, launchChromium, makeTestCa, startHelper, stopAll, tempDir } from './rig.mjs';

const SITE = 'http://127.0.0.1:5050';
const FOREIGN_PORT = 5051;
const PUBLIC = ['--ip-address-space-overrides=127.0.0.1:5050=public'];
const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');
const FAKE_MODULE = process.env.QUELVAR_FAKE_PKCS11_MODULE;

let work;
let helper;
let configPath;
let cert;
const servers = [];
const contexts = [];

// The fake token's configuration: one slot with the certificate and its key
// (user PIN 123456), with these extra token flags.
function writeToken(flags = []) {
  const slot = {
    id: 1,
    label: 'Token Demo',
    serial: 'DEMO0001',
    flags: ['CKF_RNG', 'CKF_LOGIN_REQUIRED', 'CKF_USER_PIN_INITIALIZED', 'CKF_TOKEN_INITIALIZED', ...flags],
    objects: [
      { class: 'certificate', id: '01', label: 'Firma', value_path: cert.der },
      { class: 'private_key', id: '01', label: 'Firma', key_path: cert.key },
    ],
  };
  writeFileSync(configPath, JSON.stringify({ slots: [slot] }));
}

before(async () => {
  assert.ok(process.env.QUELVAR_HELPER_BIN, 'QUELVAR_HELPER_BIN must name the helper binary');
  assert.ok(FAKE_MODULE, 'QUELVAR_FAKE_PKCS11_MODULE must name the fake PKCS#11 module');
  work = tempDir('reach');
  cert = issueTestCertificate(makeTestCa(join(work, 'ca'), 'CA de Pruebas'), 'ana', '/CN=Ana Prueba', { days: 30 });
  configPath = join(work, 'fake-token.json');
  writeToken();
  helper = await startHelper(process.env.QUELVAR_HELPER_BIN, {
    HELPER_PKCS11_MODULES: FAKE_MODULE,
    QUELVAR_FAKE_PKCS11_CONFIG: configPath,
    HELPER_ALLOWED_ORIGINS: SITE,
  });
  servers.push(await startDemoServer({ port: 5050 }), await startDemoServer({ port: FOREIGN_PORT }));
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts, servers, helper, work }));

async function browser(name, args = []) {
  const context = await launchChromium(join(work, `profile-${name}`), args);
  contexts.push(context);
  return context;
}

// The page's verdict on the helper: the status message's tone, its
// reachability state, its text and whether the hint shows.
async function verdict(page, url, shot) {
  await page.goto(url);
  await page.waitForSelector('#status-message[data-tone]');
  const out = {
    tone: await page.getAttribute('#status-message', 'data-tone'),
    reach: await page.getAttribute('#status-message', 'data-reach'),
    text: await page.textContent('#status-message'),
    hint: await page.isVisible('#network-hint'),
  };
  // The top of the page: the hint and the status panel.
  if (shot) await page.screenshot({ path: join(OUTPUT_DIR, shot), clip: { x: 0, y: 0, width: 1100, height: 640 } });
  return out;
}

test('the page tells "not permitted by the browser", "not allowed" and "not running" apart', async (t) => {
  const publicSite = await browser('public', PUBLIC);
  const page = await publicSite.newPage();

  await t.test('public site without the local-network grant: the browser does not permit it', async () => {
    const v = await verdict(page, `${SITE}/`, 'reach-blocked.png');
    assert.deepEqual([v.tone, v.reach, v.hint], ['error', 'blocked', true]);
    assert.match(v.text, /Tu navegador no le permite a este sitio conectarse con Quelvar/);
  });

  await t.test('the same site once granted: the helper answers', async () => {
    await publicSite.grantPermissions(['local-network-access'], { origin: SITE });
    const v = await verdict(page, `${SITE}/`);
    assert.deepEqual([v.tone, v.reach, v.hint], ['ok', 'ok', false]);
  });

  await t.test('an origin the helper does not allow: running, but refusing this site', async () => {
    const loopback = await browser('foreign');
    const foreign = await loopback.newPage();
    const v = await verdict(foreign, `http://127.0.0.1:${FOREIGN_PORT}/`, 'reach-refused.png');
    assert.deepEqual([v.tone, v.reach, v.hint], ['error', 'refused', false]);
    assert.match(v.text, new RegExp(`no atiende a este sitio \\(http://127\\.0\\.0\\.1:${FOREIGN_PORT}\\)`));
  });
});

test('a failure reason and the PIN state act on the login form', async (t) => {
  const context = await browser('login');
  const page = await context.newPage();

  await t.test('a wrong PIN: the sentence, and the PIN field ready for another try', async () => {
    writeToken();
    await page.goto(`${SITE}/`);
    await page.waitForSelector('#status-message[data-tone="ok"]');
    await page.fill('#challenge-pin', '000000');
    await page.click('#challenge-sign');
    await page.waitForSelector('#challenge-message[data-reason]');
    assert.equal(await page.getAttribute('#challenge-message', 'data-reason'), 'pin_incorrect');
    assert.match(await page.textContent('#challenge-message'), /^PIN incorrecto/);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'challenge-pin');
    await page.locator('#challenge-panel').screenshot({ path: join(OUTPUT_DIR, 'reason-pin-incorrect.png') });
  });

  const cases = [
    { flags: ['CKF_USER_PIN_FINAL_TRY', 'CKF_USER_PIN_COUNT_LOW'], state: 'final_try', disabled: true,
      text: /UN SOLO intento de PIN.*herramienta del fabricante del token/ },
    { flags: ['CKF_USER_PIN_LOCKED'], state: 'locked', disabled: true, text: /bloqueado/ },
    { flags: ['CKF_USER_PIN_COUNT_LOW'], state: 'count_low', disabled: false, text: /pocos intentos/ },
  ];
  for (const c of cases) {
    await t.test(`a token with ${c.flags.join(' and ')}: warned before the PIN is typed`, async () => {
      writeToken(c.flags);
      await page.goto(`${SITE}/`);
      const note = await page.waitForSelector(`#challenge-pin-state[data-pin-state="${c.state}"]`);
      assert.equal(await note.isVisible(), true);
      assert.match(await note.textContent(), c.text);
      assert.equal(await page.isDisabled('#challenge-pin'), c.disabled);
      assert.equal(await page.isDisabled('#challenge-sign'), c.disabled);
      // "Firmar PDF" tells the same for its PIN field.
      await page.waitForSelector(`#signpdf-pin-state[data-pin-state="${c.state}"]`);
      await page.locator('#challenge-panel').screenshot({ path: join(OUTPUT_DIR, `pin-state-${c.state}.png`) });
    });
  }
  writeToken();
});

test('the helper stopped: not running, on a loopback page and on a granted public site', async () => {
  helper.child.kill('SIGTERM');
  await helper.exited;
  const loopback = await browser('stopped');
  const v = await verdict(await loopback.newPage(), `${SITE}/`, 'reach-down.png');
  assert.deepEqual([v.tone, v.reach, v.hint], ['error', 'down', true]);
  assert.match(v.text, /Quelvar no está abierto en tu PC/);

  const publicSite = await browser('stopped-public', PUBLIC);
  await publicSite.grantPermissions(['local-network-access'], { origin: SITE });
  const granted = await verdict(await publicSite.newPage(), `${SITE}/`);
  assert.equal(granted.reach, 'down');
});
