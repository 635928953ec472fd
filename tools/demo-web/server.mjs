// Demo web application: the pages under ./public (read only, GET and HEAD)
// and the server side of the token login, the part every integrating site
// writes for itself:
//
//   POST /api/challenge  -> {"nonce": "..."}: a one-time random nonce, valid
//                           for 2 minutes
//   POST /api/login      <- the helper's /sign-challenge reply plus "nonce";
//                           checks the nonce, the signature over its bytes
//                           (RSA or ECDSA, as the certificate's key says),
//                           the certificate's dates and (with a CA file) its
//                           issuer; answers who logged in, or 401 and why
//
// Node's standard library only.
//
//   GET  /demo-config.json -> {"tsa_url": "..."}: settings the pages start
//                           with (the time-stamp service of tools/run-helper.sh)
//
//   node tools/demo-web/server.mjs [--port 5050] [--host 127.0.0.1] [--ca FILE | --no-ca] [--tsa-url URL]
//
// Without --ca or --no-ca the demo token's CA (build/demo-token/demo-ca.pem,
// made by tools/provision/provision-demo-token.sh) is the trusted issuer.
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

import { createChallengeStore, LOGIN_MESSAGES, parsePemCertificates, verifyLogin } from './token-login.mjs';

export const PUBLIC_DIR = fileURLToPath(new URL('./public/', import.meta.url));
export const CLIENT_MODULE_PATH = '/vendor/quelvar-client.js';
const CLIENT_MODULE_FILE = fileURLToPath(new URL('../../clients/quelvar-client/index.js', import.meta.url));
// Where tools/provision/provision-demo-token.sh leaves the demo token's CA
// when tools/run-helper.sh makes the demo token.
export const DEMO_CA_FILE = fileURLToPath(new URL('../../build/demo-token/demo-ca.pem', import.meta.url));
// A login request is a few kilobytes (certificate and signature in Base64).
const API_BODY_LIMIT = 64 * 1024;

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// The page may talk to the helper on loopback and to nothing else.
const PAGE_HEADERS = {
  'Content-Security-Policy':
    "default-src 'self'; connect-src 'self' http://127.0.0.1:5099; " +
    "form-action 'self' http://127.0.0.1:5099; frame-ancestors 'none'; base-uri 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

function reply(res, status, text, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...PAGE_HEADERS, ...headers });
  res.end(text);
}

// Maps a request path onto a file below root; null for anything that would
// leave it (encoded "..", NUL bytes, malformed escapes).
export function resolveUnder(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath.split('?')[0].split('#')[0]);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  if (decoded.endsWith('/')) decoded += 'index.html';
  const base = resolve(root);
  const file = resolve(join(base, decoded));
  return file.startsWith(base + sep) ? file : null;
}

function replyJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    ...PAGE_HEADERS,
    ...headers,
  });
  res.end(body);
}

class BodyTooLarge extends Error {}

function readBody(req, limit) {
  return new Promise((ok, fail) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        fail(new BodyTooLarge());
        req.pause();
        return;
      }
      chunks.push(chunk);
    });
    req.once('end', () => ok(Buffer.concat(chunks)));
    req.once('error', fail);
  });
}

// The login API. Same origin only: it sends no CORS headers, and /api/login
// takes only application/json, which a page of another origin cannot post
// without a preflight that this server never grants.
async function handleApi(login, req, res) {
  const path = (req.url || '').split('?')[0];
  if (path !== '/api/challenge' && path !== '/api/login') {
    replyJson(res, 404, { ok: false, error: 'No encontrado' });
    return;
  }
  if (req.method !== 'POST') {
    replyJson(res, 405, { ok: false, error: 'Método no permitido' }, { Allow: 'POST' });
    return;
  }
  let raw;
  try {
    raw = await readBody(req, API_BODY_LIMIT);
  } catch (err) {
    if (!(err instanceof BodyTooLarge)) throw err;
    replyJson(res, 413, { ok: false, error: 'La solicitud es demasiado grande.' }, { Connection: 'close' });
    return;
  }
  if (path === '/api/challenge') {
    const nonce = login.store.issue();
    if (nonce === null) replyJson(res, 503, { ok: false, error: LOGIN_MESSAGES.busy });
    else replyJson(res, 200, { nonce });
    return;
  }
  const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  let body = null;
  if (type === 'application/json') {
    try {
      body = JSON.parse(raw.toString('utf8'));
    } catch {
      body = null;
    }
  }
  const outcome = verifyLogin(body, { store: login.store, cas: login.cas });
  if (outcome.body.ok) {
    login.log(`[demo-web] ingreso: ${outcome.body.common_name ?? '(sin nombre)'}`);
  } else {
    login.log(`[demo-web] ingreso rechazado (${outcome.status}): ${outcome.body.error}`);
  }
  replyJson(res, outcome.status, outcome.body);
}

async function handle(root, login, config, req, res) {
  if ((req.url || '').startsWith('/api/')) {
    await handleApi(login, req, res);
    return;
  }
  if ((req.url || '').split('?')[0] === '/demo-config.json' && (req.method === 'GET' || req.method === 'HEAD')) {
    replyJson(res, 200, config);
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    reply(res, 405, 'Método no permitido', { Allow: 'GET, HEAD' });
    return;
  }
  // The pages call the helper through the integrator's client module, served
  // from the project's own copy.
  const file = (req.url || '').split('?')[0] === CLIENT_MODULE_PATH ? CLIENT_MODULE_FILE : resolveUnder(root, req.url || '/');
  if (!file) {
    reply(res, 400, 'Ruta inválida');
    return;
  }
  let body;
  try {
    if (!(await stat(file)).isFile()) throw new Error('not a file');
    body = await readFile(file);
  } catch {
    reply(res, 404, 'No encontrado');
    return;
  }
  const type = CONTENT_TYPES[extname(file).toLowerCase()] || 'application/octet-stream';
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, ...PAGE_HEADERS });
  res.end(req.method === 'HEAD' ? undefined : body);
}

// Starts serving root on host:port; resolves with the listening server.
// caFile names a PEM file of trusted issuers for the login; without one the
// login checks signature and dates only. log receives one line per login
// attempt (who, or why not). tsaUrl is the time-stamp URL the signing page
// starts with (empty: the helper's own default).
export function startDemoServer({ port, host = '127.0.0.1', root = PUBLIC_DIR, caFile = null, tsaUrl = '', log = () => {} }) {
  const config = { tsa_url: tsaUrl };
  const login = {
    store: createChallengeStore(),
    cas: caFile ? loadCaFile(caFile) : null,
    log,
  };
  const server = createServer((req, res) => {
    handle(root, login, config, req, res).catch(() => {
      if (!res.headersSent) reply(res, 500, 'Error interno');
      else res.destroy();
    });
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(port, host, () => {
      server.off('error', fail);
      ok(server);
    });
  });
}

// The trusted issuers of a PEM file; fails with a message when it holds none.
export function loadCaFile(file) {
  const cas = parsePemCertificates(readFileSync(file, 'utf8'));
  if (cas.length === 0) throw new Error(`${file} no contiene certificados PEM`);
  return cas;
}

function parseArgs(argv) {
  const opts = { port: 5050, host: '127.0.0.1', caFile: undefined, tsaUrl: '' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = argv[i + 1];
    if (arg === '--port' && value !== undefined) {
      opts.port = Number(value);
      i++;
    } else if (arg === '--host' && value !== undefined) {
      opts.host = value;
      i++;
    } else if (arg === '--ca' && value !== undefined) {
      opts.caFile = value;
      i++;
    } else if (arg === '--tsa-url' && value !== undefined) {
      opts.tsaUrl = value;
      i++;
    } else if (arg === '--no-ca') {
      opts.caFile = null;
    } else {
      throw new Error(`argumento desconocido: ${arg}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 1 || opts.port > 65535) {
    throw new Error('--port necesita un número de puerto entre 1 y 65535');
  }
  return opts;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`[demo-web] ${err.message}`);
    console.error('Uso: node tools/demo-web/server.mjs [--port 5050] [--host 127.0.0.1] [--ca ARCHIVO.pem | --no-ca] [--tsa-url URL]');
    process.exit(2);
  }
  if (opts.caFile === undefined) {
    if (existsSync(DEMO_CA_FILE)) {
      opts.caFile = DEMO_CA_FILE;
    } else {
      opts.caFile = null;
      console.log(`[demo-web] No encuentro la CA del token demo (${DEMO_CA_FILE}): el ingreso no verifica quién emitió el certificado. Indicala con --ca.`);
    }
  }
  let started;
  try {
    started = startDemoServer({ ...opts, log: (line) => console.log(line) });
  } catch (err) {
    console.error(`[demo-web] No pude leer la CA ${opts.caFile}: ${err.message}`);
    process.exit(1);
  }
  started.then(
    () => {
      console.log(`[demo-web] Aplicación demo en http://${opts.host}:${opts.port}`);
      console.log(opts.caFile
        ? `[demo-web] El ingreso acepta certificados emitidos por ${opts.caFile}`
        : '[demo-web] El ingreso acepta certificados de cualquier emisor (solo firma y fechas)');
    },
    (err) => {
      console.error(`[demo-web] No pude escuchar en ${opts.host}:${opts.port}: ${err.message}`);
      process.exit(1);
    },
  );
}
