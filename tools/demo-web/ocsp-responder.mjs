// The demo PKI's revocation service on loopback, for signatures at B-LT and
// B-LTA under `make run` with no network:
//
//   node tools/demo-web/ocsp-responder.mjs --dir DIR [--port 5098] [--host 127.0.0.1]
//
// POST / takes an OCSP request (DER) and answers what `openssl ocsp` in
// responder mode makes of it (one process per request, the request on its
// standard input: openssl's own server mode listens on every interface, this
// one on loopback only); GET /ca.der is the demo CA, the certificates'
// caIssuers address. DIR (tools/provision/provision-demo-token.sh makes it)
// holds index.txt, ca.pem, ca.der, ocsp.pem and ocsp.key.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const MAX_REQUEST = 64 * 1024;  // an OCSP request is a few hundred bytes
const MAX_AT_ONCE = 4;

function parseArgs(argv) {
  const opts = { port: 5098, host: '127.0.0.1', dir: null };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    if (argv[i] === '--port' && value !== undefined) opts.port = Number(argv[++i]);
    else if (argv[i] === '--host' && value !== undefined) opts.host = argv[++i];
    else if (argv[i] === '--dir' && value !== undefined) opts.dir = argv[++i];
    else throw new Error(`argumento desconocido: ${argv[i]}`);
  }
  if (!opts.dir) throw new Error('falta --dir');
  return opts;
}

// The answer of `openssl ocsp` to one request, or null when it made none.
function answer(dir, request) {
  return new Promise((resolve) => {
    const child = spawn('openssl', [
      'ocsp', '-index', join(dir, 'index.txt'), '-CA', join(dir, 'ca.pem'), '-rsigner', join(dir, 'ocsp.pem'),
      '-rkey', join(dir, 'ocsp.key'), '-reqin', '-', '-respout', '-',
    ], { stdio: ['pipe', 'pipe', 'ignore'] });
    const out = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.on('error', () => resolve(null));
    child.on('close', (code) => resolve(code === 0 && out.length ? Buffer.concat(out) : null));
    child.stdin.on('error', () => {});
    child.stdin.end(request);
  });
}

function serve({ port, host, dir }) {
  const caDer = readFileSync(join(dir, 'ca.der'));
  let busy = 0;
  const server = createServer((req, res) => {
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': body.length });
      res.end(body);
    };
    if (req.method === 'GET' && req.url === '/ca.der') return send(200, 'application/pkix-cert', caDer);
    if (req.method !== 'POST' || req.url !== '/') return send(404, 'text/plain', Buffer.from('no\n'));
    if (busy >= MAX_AT_ONCE) return send(503, 'text/plain', Buffer.from('ocupado\n'));
    busy++;
    let released = false;
    const release = () => {
      if (!released) busy--;
      released = true;
    };
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_REQUEST) req.destroy();
      else chunks.push(chunk);
    });
    req.on('close', () => {
      if (!req.complete) release();  // cut off or too large
    });
    req.on('end', async () => {
      const der = await answer(dir, Buffer.concat(chunks));
      release();
      if (!der) return send(400, 'text/plain', Buffer.from('pedido OCSP inválido\n'));
      send(200, 'application/ocsp-response', der);
    });
  });
  // Port 0: one the system chooses, said in the line.
  server.listen(port, host, () => console.log(`[demo-ocsp] Respondedor OCSP en http://${host}:${server.address().port}/`));
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

try {
  serve(parseArgs(process.argv.slice(2)));
} catch (e) {
  console.error(`[demo-ocsp] ${e.message}`);
  console.error('Uso: node tools/demo-web/ocsp-responder.mjs --dir CARPETA [--port 5098] [--host 127.0.0.1]');
  process.exit(2);
}
