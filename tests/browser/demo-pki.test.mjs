// The demo PKI of `make run`: the demo token's certificate and the demo
// time-stamp service's name their issuer and OCSP responder on loopback, and
// tools/demo-web/ocsp-responder.mjs answers for both with `openssl ocsp`
// (answers that verify with the demo CA), serves the CA for caIssuers, and
// refuses what is not an OCSP request.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { removeDir, tempDir } from './rig.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
let work;
let responder;
let base;

before(async () => {
  work = tempDir('demo-pki');
  execFileSync(join(ROOT, 'tools/provision/provision-demo-token.sh'), [join(work, 'demo')], { stdio: 'ignore' });
  responder = spawn('node', [join(ROOT, 'tools/demo-web/ocsp-responder.mjs'), '--dir', join(work, 'demo/ocsp'), '--port', '0'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await new Promise((resolve, reject) => {
    responder.stdout.on('data', (chunk) => {
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(String(chunk));
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
    responder.on('exit', (code) => reject(new Error(`the responder ended (${code})`)));
  });
});

after(() => {
  responder?.kill();
  if (work) removeDir(work);
});

test('the certificates name the loopback responder and their issuer', () => {
  for (const cert of ['demo/demo-cert.pem', 'demo/tsa/tsa.pem']) {
    const text = execFileSync('openssl', ['x509', '-in', join(work, cert), '-noout', '-ext', 'authorityInfoAccess'], { encoding: 'utf8' });
    assert.match(text, /CA Issuers - URI:http:\/\/127\.0\.0\.1:5098\/ca\.der/, text);
    assert.match(text, /OCSP - URI:http:\/\/127\.0\.0\.1:5098\//, text);
  }
});

test('each certificate gets a good answer that verifies with the demo CA', () => {
  const ca = join(work, 'demo/demo-ca.pem');
  for (const cert of ['demo/demo-cert.pem', 'demo/tsa/tsa.pem']) {
    const r = spawnSync('openssl', ['ocsp', '-issuer', ca, '-cert', join(work, cert), '-url', `${base}/`, '-CAfile', ca],
        { encoding: 'utf8' });
    assert.match(r.stderr + r.stdout, /Response verify OK/, r.stderr + r.stdout);
    assert.match(r.stdout, /: good/, r.stdout);
  }
});

test('caIssuers serves the CA; anything but an OCSP request is refused', async () => {
  const der = await (await fetch(`${base}/ca.der`)).arrayBuffer();
  assert.ok(Buffer.from(der).equals(readFileSync(join(work, 'demo/ocsp/ca.der'))));
  const garbage = await fetch(`${base}/`, { method: 'POST', body: 'no soy un pedido OCSP' });
  assert.equal(garbage.status, 400);
  assert.equal((await fetch(`${base}/index.txt`)).status, 404);
  const big = join(work, 'big.bin');
  writeFileSync(big, Buffer.alloc(200 * 1024));
  const tooLarge = await fetch(`${base}/`, { method: 'POST', body: readFileSync(big) }).catch(() => null);
  assert.ok(!tooLarge || tooLarge.status !== 200);
});
