// Real parts for the browser tests: a SoftHSM2 token in a temporary folder,
// the helper binary serving on 127.0.0.1:5099, and the system Chromium driven
// over Playwright with a fresh profile.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const HELPER = 'http://127.0.0.1:5099';
export const SOFTHSM_MODULE = '/usr/lib/softhsm/libsofthsm2.so';

export function findOnPath(...names) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir || '.', name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

export function tempDir(tag) {
  return mkdtempSync(join(tmpdir(), `quelvar-${tag}-`));
}

// A fresh SoftHSM2 token ("browser", user PIN 1234) in its own folder.
export function makeSoftToken(dir) {
  const tokens = join(dir, 'tokens');
  mkdirSync(tokens, { recursive: true });
  const conf = join(dir, 'softhsm2.conf');
  writeFileSync(conf, `directories.tokendir = ${tokens}\nobjectstore.backend = file\nlog.level = ERROR\n`);
  execFileSync('softhsm2-util', ['--init-token', '--free', '--label', 'browser', '--pin', '1234', '--so-pin', '5678'], {
    env: { ...process.env, SOFTHSM2_CONF: conf },
    stdio: 'ignore',
  });
  return conf;
}

// True when something accepts TCP connections on 127.0.0.1:port.
export function portTaken(port) {
  return new Promise((resolve) => {
    const sock = connect({ host: '127.0.0.1', port });
    sock.setTimeout(1000);
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
    sock.once('timeout', () => {
      sock.destroy();
      resolve(false);
    });
  });
}

// Starts the helper binary and waits until /status answers "ok": true.
// The result carries the child, a promise of its exit code, and its output.
export async function startHelper(binary, env) {
  if (await portTaken(5099)) {
    throw new Error('127.0.0.1:5099 is already in use; run this test through cmake/netns-run.sh');
  }
  const child = spawn(binary, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
  let running = true;
  exited.then(() => (running = false));
  const helper = { child, exited, output: () => output, running: () => running };

  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (!running) throw new Error(`helper ended before serving:\n${output}`);
    try {
      const res = await fetch(`${HELPER}/status`);
      if ((await res.json()).ok === true) return helper;
    } catch {
      // not serving yet
    }
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error(`helper did not answer /status within 15 s:\n${output}`);
}

// The helper binary under test, as QUELVAR_HELPER_BIN names it.
export function helperBinary() {
  const binary = process.env.QUELVAR_HELPER_BIN;
  assert.ok(binary, 'QUELVAR_HELPER_BIN must name the helper binary');
  return binary;
}

// The helper on the SoftHSM2 token of conf, answering the pages of origins
// (a comma-separated list).
export function startSoftHelper(conf, origins) {
  return startHelper(helperBinary(), {
    SOFTHSM2_CONF: conf,
    HELPER_PKCS11_MODULES: SOFTHSM_MODULE,
    HELPER_ALLOWED_ORIGINS: origins,
  });
}

// Ends what a test file started: its browser contexts, its demo servers,
// the helper, and last its temporary folder.
export async function stopAll({ contexts = [], servers = [], helper, work }) {
  for (const c of contexts) await c?.close();
  for (const s of servers) {
    s?.closeAllConnections?.();
    s?.close();
  }
  if (helper?.running()) helper.child.kill('SIGKILL');
  removeDir(work);
}

// Chromium flags for a quiet headless run that reaches nothing but loopback.
export const CHROMIUM_FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// extraArgs go after CHROMIUM_FLAGS (for instance an address-space override).
export async function launchChromium(userDataDir, extraArgs = []) {
  const { chromium } = await import('playwright-core');
  const executablePath = findOnPath('chromium', 'chromium-browser');
  if (!executablePath) throw new Error('chromium not found on PATH');
  // Chromium's sandbox refuses to run as root; anywhere else it stays on.
  const asRoot = process.getuid?.() === 0;
  return chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    chromiumSandbox: !asRoot,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
    viewport: { width: 1100, height: 900 },
  });
}

// What the browser really did on the network for one page, from the DevTools
// protocol: requests (preflights included), answers and CORS failures.
export async function recordNetwork(context, page) {
  const cdp = await context.newCDPSession(page);
  const byId = new Map();
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, { id });
    return byId.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => {
    Object.assign(entry(e.requestId), { url: e.request.url, method: e.request.method, type: e.type, initiator: e.initiator });
  });
  // The status as it came off the wire; for an answer that CORS hides from
  // the page only this extra-info event carries it.
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    entry(e.requestId).status = e.statusCode;
  });
  cdp.on('Network.responseReceived', (e) => {
    entry(e.requestId).status = e.response.status;
  });
  cdp.on('Network.loadingFinished', (e) => {
    entry(e.requestId).done = true;
  });
  cdp.on('Network.loadingFailed', (e) => {
    Object.assign(entry(e.requestId), { done: true, failed: e.errorText, cors: e.corsErrorStatus?.corsError });
  });
  await cdp.send('Network.enable');
  const find = (url, method) => [...byId.values()].find((r) => r.url === url && r.method === method);
  return {
    // The record of a request once it has finished or failed (its events may
    // arrive after the page has seen the outcome); whatever is known after
    // timeoutMs otherwise. A preflight belongs to the request it precedes:
    // ask for that one first.
    async finished(url, method, timeoutMs = 5000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const r = find(url, method);
        if (r?.done || Date.now() > deadline) return r ?? null;
        await sleep(20);
      }
    },
    request: find,
    clear: () => byId.clear(),
  };
}

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A throwaway CA in dir (ca.pem, ca.key): the issuer the demo server trusts.
export function makeTestCa(dir, name) {
  mkdirSync(dir, { recursive: true });
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-sha256', '-days', '30', '-subj', `/O=Quelvar Pruebas/CN=${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', 'ca.key', '-out', 'ca.pem'], dir);
  // What openssl ca needs to issue certificates with chosen dates.
  writeFileSync(join(dir, 'index.txt'), '');
  writeFileSync(join(dir, 'serial'), '1000\n');
  writeFileSync(join(dir, 'ca.cnf'), [
    '[ca]', 'default_ca = c', '[c]', 'database = index.txt', 'new_certs_dir = .', 'serial = serial',
    'default_md = sha256', 'policy = p', 'unique_subject = no', 'copy_extensions = none', 'x509_extensions = ext',
    '[p]', 'commonName = supplied', 'serialNumber = optional', 'emailAddress = optional',
    '[ext]', 'basicConstraints = critical,CA:FALSE', 'keyUsage = critical,digitalSignature,nonRepudiation',
    'authorityKeyIdentifier = keyid:always', ''].join('\n'));
  return { dir, pem: join(dir, 'ca.pem') };
}

// A certificate of the CA for subject, with its key; validity either
// {days} from now or {start, end} as openssl ca dates (YYYYMMDDHHMMSSZ);
// curve ('P-256', 'P-384', 'P-521') makes an EC key instead of RSA 2048.
// Returns the file names and the DER's SHA-256 fingerprint.
export function issueTestCertificate(ca, tag, subject, validity, { curve = null } = {}) {
  const dir = ca.dir;
  const newKey = curve ? ['-newkey', 'ec', '-pkeyopt', `ec_paramgen_curve:${curve}`] : ['-newkey', 'rsa:2048'];
  openssl(['req', '-utf8', '-new', ...newKey, '-nodes', '-sha256', '-subj', subject,
    '-keyout', `${tag}.key`, '-out', `${tag}.csr`], dir);
  openssl(['pkcs8', '-topk8', '-nocrypt', '-in', `${tag}.key`, '-out', `${tag}.p8`], dir);
  const dates = validity.days ? ['-days', String(validity.days)] : ['-startdate', validity.start, '-enddate', validity.end];
  openssl(['ca', '-batch', '-utf8', '-notext', '-preserveDN', '-config', 'ca.cnf', '-cert', 'ca.pem', '-keyfile', 'ca.key',
    '-in', `${tag}.csr`, '-out', `${tag}.pem`, ...dates], dir);
  openssl(['x509', '-in', `${tag}.pem`, '-outform', 'DER', '-out', `${tag}.der`], dir);
  const der = readFileSync(join(dir, `${tag}.der`));
  return { key: join(dir, `${tag}.p8`), der: join(dir, `${tag}.der`), fingerprint: createHash('sha256').update(der).digest('hex') };
}

// A SoftHSM2 token (label, user PIN 1234) in dir holding certificates of
// one fresh test CA with their keys: issue(ca) gives the [CKA_ID, label,
// certificate] of each. Returns the SOFTHSM2_CONF path and the CA.
function makeCertToken(dir, tokenLabel, issue) {
  const conf = join(dir, 'softhsm2.conf');
  const tokens = join(dir, 'tokens');
  mkdirSync(tokens, { recursive: true });
  writeFileSync(conf, `directories.tokendir = ${tokens}\nobjectstore.backend = file\nlog.level = ERROR\n`);
  const env = { ...process.env, SOFTHSM2_CONF: conf };
  const ca = makeTestCa(join(dir, 'ca'), 'CA de Pruebas');
  const holders = issue(ca);
  const run = (cmd, args) => execFileSync(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  run('softhsm2-util', ['--init-token', '--free', '--label', tokenLabel, '--pin', '1234', '--so-pin', '5678']);
  for (const [id, label, cert] of holders) {
    run('softhsm2-util', ['--import', cert.key, '--token', tokenLabel, '--label', label, '--id', id, '--pin', '1234']);
    run('pkcs11-tool', ['--module', SOFTHSM_MODULE, '--token-label', tokenLabel, '--login', '--pin', '1234',
      '--write-object', cert.der, '--type', 'cert', '--id', id, '--label', label]);
  }
  return { conf, ca };
}

// A SoftHSM2 token ("login", user PIN 1234) for the login tests, holding two
// certificates of one test CA with their keys: "Ana Prueba" (CUIT
// 27111111114, valid, CKA_ID 01) and "Beto Vencido" (expired in 2021,
// CKA_ID 02). Returns the SOFTHSM2_CONF path, the CA and both fingerprints.
export function makeLoginToken(dir) {
  let valid;
  let expired;
  const { conf, ca } = makeCertToken(dir, 'login', (testCa) => {
    valid = issueTestCertificate(testCa, 'ana', '/CN=Ana Prueba/serialNumber=CUIT 27111111114', { days: 30 });
    expired = issueTestCertificate(testCa, 'beto', '/CN=Beto Vencido/serialNumber=CUIT 20222222223',
      { start: '20200101000000Z', end: '20210101000000Z' });
    return [['01', 'Ana Prueba', valid], ['02', 'Beto Vencido', expired]];
  });
  return { conf, ca, valid: valid.fingerprint, expired: expired.fingerprint };
}

// A SoftHSM2 token ("curvas", user PIN 1234) holding two certificates of
// one test CA with EC keys: "Eva Curva" (P-256, CKA_ID 01) and "Ezequiel
// Curva" (P-384, CKA_ID 02). Returns the SOFTHSM2_CONF path, the CA and the
// fingerprints by curve.
export function makeEcLoginToken(dir) {
  let p256;
  let p384;
  const { conf, ca } = makeCertToken(dir, 'curvas', (testCa) => {
    p256 = issueTestCertificate(testCa, 'eva', '/CN=Eva Curva/serialNumber=CUIT 27444444445', { days: 30 }, { curve: 'P-256' });
    p384 = issueTestCertificate(testCa, 'eze', '/CN=Ezequiel Curva/serialNumber=CUIT 20555555556', { days: 30 },
      { curve: 'P-384' });
    return [['01', 'Eva Curva', p256], ['02', 'Ezequiel Curva', p384]];
  });
  return { conf, ca, p256: p256.fingerprint, p384: p384.fingerprint, certs: { p256, p384 } };
}

// A one-page PDF made by qpdf from a hand-written file, as dir/name.
export function makePdf(dir, text = 'Contrato firmado desde el navegador', name = 'contrato.pdf') {
  const raw = join(dir, 'raw.pdf');
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const content = `BT /F1 20 Tf 72 760 Td (${text}) Tj ET`;
  let out = '%PDF-1.7\n';
  const offsets = [];
  objs.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n`;
    out += body ?? `<< /Length ${content.length} >>\nstream\n${content}\nendstream`;
    out += '\nendobj\n';
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(raw, out);
  const pdf = join(dir, name);
  execFileSync('qpdf', [raw, pdf]);
  return pdf;
}

export function removeDir(dir) {
  if (dir) rmSync(dir, { recursive: true, force: true });
}
