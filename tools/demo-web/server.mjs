// Static server for the demo web application: the pages under ./public, read
// only, GET and HEAD only. It stands in for the web application during
// development and in the browser tests.
//
//   node tools/demo-web/server.mjs --port 5050 [--host 127.0.0.1]
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const PUBLIC_DIR = fileURLToPath(new URL('./public/', import.meta.url));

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

async function handle(root, req, res) {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    reply(res, 405, 'Método no permitido', { Allow: 'GET, HEAD' });
    return;
  }
  const file = resolveUnder(root, req.url || '/');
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
export function startDemoServer({ port, host = '127.0.0.1', root = PUBLIC_DIR }) {
  const server = createServer((req, res) => {
    handle(root, req, res).catch(() => {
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

function parseArgs(argv) {
  const opts = { port: 5050, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = argv[i + 1];
    if (arg === '--port' && value !== undefined) {
      opts.port = Number(value);
      i++;
    } else if (arg === '--host' && value !== undefined) {
      opts.host = value;
      i++;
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
    console.error('Uso: node tools/demo-web/server.mjs --port 5050 [--host 127.0.0.1]');
    process.exit(2);
  }
  startDemoServer(opts).then(
    () => console.log(`[demo-web] Aplicación demo en http://${opts.host}:${opts.port}`),
    (err) => {
      console.error(`[demo-web] No pude escuchar en ${opts.host}:${opts.port}: ${err.message}`);
      process.exit(1);
    },
  );
}
