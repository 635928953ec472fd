// Which pages may use the helper, as headless Chromium really behaves: every
// page origin (allowed, and the usual ways of not being allowed) × every kind
// of request a page can make × every name by which a page can address the
// helper. The expected outcome of each cell comes from the helper's rules
// (expectedCell below); the observed one from the page and from Chromium's
// own network record; the whole matrix is printed as one Markdown table and
// written to QUELVAR_TEST_OUTPUT_DIR/origins-matrix.md.
//
// The state-changing request is POST /shutdown: a cell that gets through ends
// the helper, which is then started again; a refused one must leave it
// running.
//
// Needs QUELVAR_HELPER_BIN; QUELVAR_DEFAULT_HTTPS_ORIGINS names the four
// deployed origins the build put in the default list (comma-separated).
// run.sh and the CMake registration set them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, createPublicKey } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchChromium, recordNetwork, startHelper, stopAll, tempDir } from './rig.mjs';

const OUTPUT_DIR = process.env.QUELVAR_TEST_OUTPUT_DIR || tempDir('browser-out');
const DEPLOYED = (
  process.env.QUELVAR_DEFAULT_HTTPS_ORIGINS ||
  'https://quelvar-app.example,https://app.quelvar.example,https://quelvar.example,https://www.quelvar.example'
)
  .split(',')
  .map((s) => s.trim())
  .filter(Boolean);
// The helper's built-in list: the local development site by address and by
// name, then the deployed HTTPS origins.
const DEFAULT_ORIGINS = ['http://127.0.0.1:5050', 'http://localhost:5050', ...DEPLOYED];

// The deployed site is played by a TLS server on 5443 that Chromium reaches
// under the deployed name (port 443 in the page's origin), as a public site.
const DEPLOYED_ORIGIN = DEPLOYED[1] ?? DEPLOYED[0]; // the application's own host
const DEPLOYED_HOST = new URL(DEPLOYED_ORIGIN).hostname;
const TLS_PORT = 5443;

// Page origins. `page` is where the page is served from; `origin` is what
// the browser sends as Origin.
const PAGES = [
  { origin: 'http://127.0.0.1:5050', page: 'http://127.0.0.1:5050/' },
  { origin: 'http://localhost:5050', page: 'http://localhost:5050/' },
  { origin: DEPLOYED_ORIGIN, page: `${DEPLOYED_ORIGIN}/`, note: 'public HTTPS site' },
  { origin: 'http://127.0.0.1:5051', page: 'http://127.0.0.1:5051/', note: 'other port' },
  { origin: 'http://evil.test:5050', page: 'http://evil.test:5050/', note: 'other host' },
  { origin: 'http://127.0.0.1.evil.test:5050', page: 'http://127.0.0.1.evil.test:5050/', note: 'look-alike' },
  { origin: 'null', page: 'http://127.0.0.1:5050/sandboxed', note: 'sandboxed page of an allowed site' },
  // DNS rebinding: the page came from an attacker's server under this name
  // and port; then the name points at 127.0.0.1 and the page talks to the
  // helper as to its own origin (no preflight, no CORS, no Origin on GET).
  { origin: 'http://rebind.test:5099', page: 'http://rebind.test:5099/', note: 'rebound page, same origin', rebound: true },
];

// Names by which a page addresses the helper; rebind.test resolves to
// 127.0.0.1 as a rebound attacker's name would.
const HOSTS = ['127.0.0.1:5099', 'localhost:5099', 'rebind.test:5099'];

const KINDS = [
  ['get', 'GET /status'],
  ['preflight', 'preflight of the JSON POST'],
  ['json', 'JSON POST /shutdown'],
  ['header', 'POST /shutdown with an extra header'],
  ['form', '`<form>` POST /shutdown (multipart)'],
  ['simple', 'fetch POST /shutdown (urlencoded)'],
  ['beacon', 'sendBeacon /shutdown'],
  ['ping', '`<a ping>` /shutdown'],
];

// ---- what the rules say -----------------------------------------------------

// Hosts under which the helper answers: its own loopback names only.
const HELPER_HOSTS = ['127.0.0.1:5099', 'localhost:5099', '[::1]:5099'];
// Names a secure page may reach over plain HTTP (potentially trustworthy).
const LOOPBACK_NAMES = ['127.0.0.1', 'localhost', '[::1]'];

// The outcome a cell must have:
// - allowed: Origin equals an entry of the list, exactly;
// - a request under another Host is refused with 403 before anything else
//   (against DNS rebinding: a page under a foreign name that resolves to
//   127.0.0.1 must not reach the helper);
// - GET is never refused for its Origin; its answer carries CORS headers only
//   for an allowed origin, so only such a page reads it;
// - a preflight from an allowed origin succeeds and grants Content-Type
//   only; from any other origin it carries no CORS headers, and the browser
//   then does not send the request;
// - a POST carrying an Origin that is not allowed (including "null") is
//   refused with 403 and its handler does not run;
// - an HTTPS page cannot send to a plain-HTTP name that is not loopback
//   (mixed content): nothing is sent.
function expectedCell(allowedList, origin, host, pageScheme, kind) {
  // A page talking to its own origin: no CORS, nothing hidden, no preflight;
  // its POSTs carry its origin.
  if (origin === `http://${host}`) {
    const postStatus = !HELPER_HOSTS.includes(host) || !allowedList.includes(origin) ? 403 : 200;
    switch (kind) {
      case 'get':
        return `${HELPER_HOSTS.includes(host) ? 200 : 403} read`;
      case 'preflight':
        return 'none';
      case 'form':
      case 'beacon':
      case 'ping':
        return postStatus === 200 ? '200, ends helper' : '403';
      default:
        return postStatus === 200 ? '200 read, ends helper' : '403 read';
    }
  }
  // A form POST is a navigation: from an HTTPS page to a plain-HTTP address
  // the browser sends "Origin: null" (a downgrade under the default
  // strict-origin-when-cross-origin policy). Beacons and pings carry the
  // page's origin.
  if (kind === 'form' && pageScheme === 'https:') origin = 'null';
  const allowed = allowedList.includes(origin);
  const hostOk = HELPER_HOSTS.includes(host);
  const blockedAsMixed = pageScheme === 'https:' && !LOOPBACK_NAMES.includes(host.replace(/:\d+$/, ''));
  if (blockedAsMixed) return kind === 'preflight' ? 'none' : 'not sent';
  const seen = allowed ? 'read' : 'hidden';
  switch (kind) {
    case 'get':
      return `${hostOk ? 200 : 403} ${seen}`;
    case 'preflight':
      return `${hostOk ? 204 : 403} ${hostOk && allowed ? 'passed' : 'refused'}`;
    case 'json':
      return hostOk && allowed ? '200 read, ends helper' : 'not sent';
    case 'header':
      return 'not sent'; // only Content-Type is ever granted
    case 'form':
    case 'beacon':
    case 'ping':
      return !hostOk || !allowed ? '403' : '200, ends helper';
    case 'simple':
      return !hostOk || !allowed ? `403 ${seen}` : '200 read, ends helper';
    default:
      throw new Error(kind);
  }
}

// ---- the rig ----------------------------------------------------------------

const PAGE_HTML = '<!doctype html><meta charset="utf-8"><title>Prueba de orígenes</title>';

function pageHandler(req, res) {
  const headers = { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' };
  // A document in a sandbox of its own has an opaque origin: its requests
  // carry "Origin: null".
  if (req.url === '/sandboxed') headers['Content-Security-Policy'] = 'sandbox allow-scripts allow-forms';
  const known = req.url === '/' || req.url === '/sandboxed';
  res.writeHead(known ? 200 : 404, headers);
  res.end(known ? PAGE_HTML : '');
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// A self-signed certificate for the deployed name, and the hash of its key
// for --ignore-certificate-errors-spki-list (trusts that key only).
function makeSiteCertificate(dir) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '2',
    '-subj', `/CN=${DEPLOYED_HOST}`, '-addext', `subjectAltName=DNS:${DEPLOYED_HOST}`,
    '-keyout', 'site.key', '-out', 'site.pem'], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const cert = readFileSync(join(dir, 'site.pem'));
  const spki = createPublicKey(cert).export({ type: 'spki', format: 'der' });
  return { cert, key: readFileSync(join(dir, 'site.key')), spki: createHash('sha256').update(spki).digest('base64') };
}

// The origins the helper's banner says it accepts.
function bannerOrigins(output) {
  const lines = output.split('\n');
  const start = lines.findIndex((l) => l.includes('Solo acepta peticiones de:'));
  const list = [];
  for (let i = start + 1; i < lines.length && lines[i].startsWith('     - '); ++i) list.push(lines[i].slice(7).trimEnd());
  return list;
}

let work;
let context;
let servers = [];
let helper;
let helperEnv;
const pages = new Map(); // page URL -> { page, net }

async function restartHelper() {
  if (helper?.running()) {
    helper.child.kill('SIGKILL');
    await helper.exited;
  }
  helper = await startHelper(process.env.QUELVAR_HELPER_BIN, helperEnv);
}

before(async () => {
  assert.ok(process.env.QUELVAR_HELPER_BIN, 'QUELVAR_HELPER_BIN must name the helper binary');
  work = tempDir('origins');
  const site = makeSiteCertificate(work);
  servers = await Promise.all([
    listen(createHttpServer(pageHandler), 5050),
    listen(createHttpServer(pageHandler), 5051),
    listen(createHttpsServer({ cert: site.cert, key: site.key }, pageHandler), TLS_PORT),
  ]);
  context = await launchChromium(join(work, 'profile'), [
    `--host-resolver-rules=MAP rebind.test 127.0.0.1, MAP evil.test 127.0.0.1, MAP 127.0.0.1.evil.test 127.0.0.1, ` +
      `MAP ${DEPLOYED_HOST} 127.0.0.1:${TLS_PORT}`,
    `--ignore-certificate-errors-spki-list=${site.spki}`,
    // The deployed site is public: the browser asks the user before it
    // lets such a page reach the loopback; the test grants it, as a user would.
    `--ip-address-space-overrides=127.0.0.1:${TLS_PORT}=public`,
  ]);
  await context.grantPermissions(['local-network-access'], { origin: DEPLOYED_ORIGIN });
  mkdirSync(OUTPUT_DIR, { recursive: true });
});

after(() => stopAll({ contexts: [context], servers, helper, work }));

async function openPage(url) {
  if (!pages.has(url)) {
    const page = await context.newPage();
    const net = await recordNetwork(context, page);
    await page.goto(url);
    assert.equal(await page.title(), 'Prueba de orígenes', `${url} is the test page`);
    pages.set(url, { page, net });
  }
  return pages.get(url);
}

// The attacker's page is served on the helper's port while the helper is
// down; then its server goes and the helper comes back under the same name.
async function openReboundPage(url) {
  helper.child.kill('SIGKILL');
  await helper.exited;
  const attacker = await listen(createHttpServer(pageHandler), 5099);
  try {
    await openPage(url);
  } finally {
    attacker.closeAllConnections();
    await new Promise((resolve) => attacker.close(resolve));
  }
  await restartHelper();
}

// ---- one cell at a time -------------------------------------------------------

let cellCounter = 0;

// A fetch as page code writes it: what the page could see, else the failure.
function pageFetch(page, url, init) {
  return page.evaluate(
    async ([url, init]) => {
      try {
        const res = await fetch(url, { credentials: 'omit', ...init, body: init.form ? new URLSearchParams(init.form) : init.body });
        await res.text();
        return { status: res.status };
      } catch (err) {
        return { error: err.name };
      }
    },
    [url, init],
  );
}

// The answer loads into a frame of its own, so that the page stays and no
// frame moves between processes more than once.
function pageFormSubmit(page, url) {
  return page.evaluate((action) => {
    const sink = document.createElement('iframe');
    sink.name = `sink-${document.querySelectorAll('iframe').length}`;
    document.body.append(sink);
    const form = document.createElement('form');
    form.method = 'POST';
    form.enctype = 'multipart/form-data';
    form.action = action;
    form.target = sink.name;
    const field = document.createElement('input');
    field.name = 'motivo';
    field.value = 'apagar';
    form.append(field);
    document.body.append(form);
    form.submit();
  }, url);
}

// After a request to /shutdown the helper answered 200: it must end within
// its 0.3 s delay (give it 3 s), and is started again for the next cell.
async function endedAfterShutdown() {
  const code = await Promise.race([helper.exited, sleep(3000, 'running')]);
  if (code === 'running') return false;
  await restartHelper();
  return true;
}

async function observeRow(pageUrl, host) {
  const { page, net } = await openPage(pageUrl);
  const id = ++cellCounter;
  const url = (path, kind) => `http://${host}${path}?cell=${id}-${kind}`;
  const cells = {};

  // What came back to a fetch: read by the page, or only on the wire, or
  // nothing.
  const seen = async (target, method, result) => {
    if (result?.status !== undefined) return `${result.status} read`;
    // A request on the wire whose answer is late (a loaded machine, a
    // sanitized helper) gets more time, and so does an answer that CORS
    // hid: its status comes in an extra-info event that may arrive after
    // the failure. Only these CORS failures come from checking an answer;
    // the others (preflight, private network) mean the request never went out.
    const answerChecks = ['MissingAllowOriginHeader', 'AllowOriginMismatch', 'MultipleAllowOriginValues',
      'InvalidAllowOriginValue', 'WildcardOriginNotAllowed', 'InvalidAllowCredentials'];
    let rec = await net.finished(target, method, 2000);
    const answerPending = (r) => r && r.status === undefined && (!r.done || answerChecks.includes(r.cors));
    for (const deadline = Date.now() + 10000; answerPending(rec) && Date.now() < deadline; ) {
      await sleep(20);
      rec = net.request(target, method);
    }
    return rec?.status === undefined ? 'not sent' : `${rec.status} hidden`;
  };
  // A POST to /shutdown: the helper's exit is the handler's effect.
  const shutdownEffect = async (outcome) =>
    outcome.startsWith('200') && (await endedAfterShutdown()) ? `${outcome}, ends helper` : outcome;

  const get = url('/status', 'get');
  cells.get = await seen(get, 'GET', await pageFetch(page, get, { method: 'GET' }));

  const json = url('/shutdown', 'json');
  const jsonResult = await pageFetch(page, json, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  cells.json = await shutdownEffect(await seen(json, 'POST', jsonResult));
  const post = await net.finished(json, 'POST', 2000);
  const preflight = net.request(json, 'OPTIONS');
  if (preflight?.status === undefined) cells.preflight = 'none';
  else cells.preflight = `${preflight.status} ${post?.cors?.startsWith('Preflight') ? 'refused' : 'passed'}`;

  const header = url('/shutdown', 'header');
  const headerResult = await pageFetch(page, header, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Quelvar-Test': '1' },
    body: '{}',
  });
  cells.header = await shutdownEffect(await seen(header, 'POST', headerResult));

  // The status of a request whose answer the page never gets, or 'not sent'
  // once the browser gives it up (or after 2 s). A form's answer loads into
  // a frame of another site, which Chromium runs apart: Playwright follows
  // such frames, the page's own record does not.
  const answerStatus = (target) => {
    const mine = (r) => r.url() === target && r.method() === 'POST';
    return Promise.race([
      page.waitForResponse((r) => mine(r.request()), { timeout: 2000 }).then((r) => `${r.status()}`),
      page.waitForEvent('requestfailed', { predicate: mine, timeout: 2000 }).then(() => 'not sent'),
    ]).catch(() => 'not sent');
  };
  const form = url('/shutdown', 'form');
  const formAnswer = answerStatus(form);
  await pageFormSubmit(page, form);
  cells.form = await shutdownEffect(await formAnswer);

  const simple = url('/shutdown', 'simple');
  cells.simple = await shutdownEffect(await seen(simple, 'POST', await pageFetch(page, simple, { method: 'POST', form: { motivo: 'apagar' } })));

  // Requests a page sends without waiting for their answer.
  const beacon = url('/shutdown', 'beacon');
  const beaconAnswer = answerStatus(beacon);
  await page.evaluate((target) => navigator.sendBeacon(target, 'apagar'), beacon);
  cells.beacon = await shutdownEffect(await beaconAnswer);

  const ping = url('/shutdown', 'ping');
  const pingAnswer = answerStatus(ping);
  await page.evaluate((target) => {
    const a = document.createElement('a');
    a.ping = target;
    a.href = '#pinged'; // a fragment: the ping goes out, the page stays
    document.body.append(a);
    a.click();
  }, ping);
  cells.ping = await shutdownEffect(await pingAnswer);

  // A refused /shutdown must leave the helper running past its exit delay.
  await sleep(450);
  if (!helper.running()) {
    for (const k of ['json', 'header', 'form', 'simple', 'beacon', 'ping']) if (!cells[k].endsWith('ends helper')) cells[k] += ', helper ended';
    await restartHelper();
  }
  return cells;
}

// One helper with its origin list (title names it in the table), every page
// against every host name.
async function runMatrix(title, env, hosts) {
  helperEnv = env;
  await restartHelper();
  const allowedList = bannerOrigins(helper.output());
  const rows = [];
  const wrong = [];
  for (const p of PAGES) {
    if (p.rebound) {
      if (!hosts.includes(new URL(p.page).host)) continue;
      await openReboundPage(p.page);
    }
    for (const host of p.rebound ? [new URL(p.page).host] : hosts) {
      const observed = await observeRow(p.page, host);
      const scheme = new URL(p.page).protocol;
      const row = { origin: p.origin, note: p.note, allowed: allowedList.includes(p.origin), host, cells: {} };
      for (const [kind] of KINDS) {
        const want = expectedCell(allowedList, p.origin, host, scheme, kind);
        const got = observed[kind];
        row.cells[kind] = got === want ? got : `**${got}** (expected ${want})`;
        if (got !== want) wrong.push(`${p.origin} → ${host}, ${kind}: got "${got}", expected "${want}"`);
      }
      rows.push(row);
    }
  }
  const lists = `- ${title}: ${allowedList.map((o) => `\`${o}\``).join(', ') || 'none'}`;
  const lines = rows.map(
    (r) =>
      `| ${title} | \`${r.origin}\`${r.note ? ` (${r.note})` : ''} | ${r.allowed ? 'yes' : 'no'} | \`${r.host}\` | ` +
      `${KINDS.map(([k]) => r.cells[k]).join(' | ')} |`,
  );
  return { allowedList, lists, lines, wrong };
}

const LEGEND = [
  'read: the page saw the status and the body. hidden: the answer reached the browser, which kept it from the page (no CORS permission).',
  'not sent: the browser never sent the request (preflight refused, header not granted, or mixed content). none: no preflight was sent.',
  'passed / refused: what the browser made of the preflight answer. ends helper: the /shutdown handler ran (the helper process exited).',
  'The answers to `<form>` POSTs, beacons and pings never reach the page, so only their status is given.',
  'A cell that differs from the rules is in bold, with what was expected.',
].join('\n');

const sections = [];

test('default origins: every page origin × request kind × helper host name', async () => {
  // No environment override; in the development tree the helper reads
  // installer/config.json, which holds the built-in list.
  const m = await runMatrix('built-in', { HELPER_ALLOWED_ORIGINS: '' }, HOSTS);
  assert.deepEqual(m.allowedList, DEFAULT_ORIGINS, 'the helper runs with the built-in list');
  sections.push(m);
  assert.deepEqual(m.wrong, []);
});

test('origins from HELPER_ALLOWED_ORIGINS replace the list: another port and another host allowed, 5050 not', async () => {
  const m = await runMatrix('environment', { HELPER_ALLOWED_ORIGINS: ' http://127.0.0.1:5051 , ,http://evil.test:5050,' }, [
    '127.0.0.1:5099',
  ]);
  assert.deepEqual(m.allowedList, ['http://127.0.0.1:5051', 'http://evil.test:5050']);
  sections.push(m);
  assert.deepEqual(m.wrong, []);
});

test('the matrix as one Markdown table', () => {
  const text = [
    '## Origins × request kinds × helper host names in Chromium',
    '',
    'Origin lists (as the helper\'s banner shows them; "environment" is',
    '`HELPER_ALLOWED_ORIGINS=" http://127.0.0.1:5051 , ,http://evil.test:5050,"`):',
    '',
    ...sections.map((m) => m.lists),
    '',
    `| List | Page origin | Allowed | Helper addressed as | ${KINDS.map(([, label]) => label).join(' | ')} |`,
    `|---|---|---|---|${KINDS.map(() => '---').join('|')}|`,
    ...sections.flatMap((m) => m.lines),
    '',
    LEGEND,
  ].join('\n');
  writeFileSync(join(OUTPUT_DIR, 'origins-matrix.md'), text);
  console.log(text);
});
