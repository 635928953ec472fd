// The demo web application's static server: it serves its own pages and
// nothing else of the machine.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { after, before, test } from 'node:test';

import { startDemoServer } from '../../tools/demo-web/server.mjs';

let server;
let port;

before(async () => {
  server = await startDemoServer({ port: 0 });
  port = server.address().port;
});
after(() => {
  server.closeAllConnections();
  server.close();
});

// Raw request, so that paths reach the server exactly as written.
function get(path, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, method }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('serves the pages with their types', async () => {
  for (const [path, type] of [
    ['/', 'text/html; charset=utf-8'],
    ['/app.js', 'text/javascript; charset=utf-8'],
    ['/style.css?v=1', 'text/css; charset=utf-8'],
  ]) {
    const res = await get(path);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers['content-type'], type, path);
  }
  assert.match((await get('/')).headers['content-security-policy'], /connect-src 'self' http:\/\/127\.0\.0\.1:5099/);
});

test('refuses paths outside its folder and other methods', async () => {
  for (const [path, status] of [
    ['/../server.mjs', 400],
    ['/%2e%2e/server.mjs', 400],
    ['/..%2fserver.mjs', 400],
    ['/%2e%2e%2f%2e%2e%2fCMakeLists.txt', 400],
    ['/index.html%00.css', 400],
    ['/%E0%A4%A', 400],
    ['/no-such-page.html', 404],
  ]) {
    const res = await get(path);
    assert.equal(res.status, status, path);
    assert.doesNotMatch(res.body, /startDemoServer|add_test/, path);
  }
  const post = await get('/', 'POST');
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET, HEAD');
});

test('hands the pages the time-stamp URL it was started with', async () => {
  assert.deepEqual(JSON.parse((await get('/demo-config.json')).body), { tsa_url: '' });
  const other = await startDemoServer({ port: 0, tsaUrl: 'http://127.0.0.1:4321/tsa' });
  try {
    const res = await new Promise((resolve, reject) => {
      request({ host: '127.0.0.1', port: other.address().port, path: '/demo-config.json' }, (r) => {
        let body = '';
        r.on('data', (d) => (body += d));
        r.on('end', () => resolve({ status: r.statusCode, type: r.headers['content-type'], body }));
      }).on('error', reject).end();
    });
    assert.equal(res.status, 200);
    assert.equal(res.type, 'application/json; charset=utf-8');
    assert.deepEqual(JSON.parse(res.body), { tsa_url: 'http://127.0.0.1:4321/tsa' });
  } finally {
    other.closeAllConnections();
    other.close();
  }
});
