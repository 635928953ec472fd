// The integrator's kit agrees with itself and with the helper: the failure
// vocabulary of the client module, of its TypeScript declarations, of the
// API description and of the helper's own source are one list; the API
// description's version is the project's; every endpoint the helper serves
// is described.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { REASONS } from '../../clients/quelvar-client/index.js';
import { loadDescription } from './openapi.mjs';

const root = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, '..', '..');
const read = (...p) => readFileSync(join(root, ...p), 'utf8');

function filesUnder(dir, pattern) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...filesUnder(path, pattern));
    else if (pattern.test(name)) found.push(path);
  }
  return found;
}

// The helper's vocabulary: the words its reason codes are named with
// (`case Reason::x: return "x";`).
function helperReasons() {
  const words = new Set();
  for (const file of filesUnder(join(root, 'helper'), /\.(cpp|hpp)$/)) {
    for (const m of readFileSync(file, 'utf8').matchAll(/case\s+Reason::[a-z_]+:\s*return\s+"([a-z_]+)"/g)) words.add(m[1]);
  }
  return [...words].sort();
}

test('one failure vocabulary: client, declarations, API description, helper', () => {
  const doc = loadDescription();
  const described = [...doc.components.schemas.Reason.enum].sort();
  const declared = [...read('clients/quelvar-client/index.d.ts').match(/export type Reason =([^;]+);/)[1].matchAll(/'([a-z_]+)'/g)]
    .map((m) => m[1])
    .sort();
  assert.deepEqual([...REASONS].sort(), described, 'index.js REASONS vs openapi.yaml');
  assert.deepEqual(declared, described, 'index.d.ts Reason vs openapi.yaml');
  assert.deepEqual(helperReasons(), described, "the helper's reason words vs openapi.yaml");
});

test('the description names the project version and every endpoint the helper serves', () => {
  const doc = loadDescription();
  const version = read('CMakeLists.txt').match(/project\(quelvar VERSION ([0-9.]+)/)[1];
  assert.equal(doc.info.version, version);
  assert.equal(JSON.parse(read('clients/quelvar-client/package.json')).version, version);
  const served = new Set();
  for (const file of filesUnder(join(root, 'helper'), /\.cpp$/)) {
    for (const m of readFileSync(file, 'utf8').matchAll(/\{"(GET|POST)",\s*"(\/[a-z-]+)"/g)) served.add(`${m[1]} ${m[2]}`);
  }
  assert.ok(served.size >= 12, `found the endpoint table (${served.size} entries)`);
  for (const entry of served) {
    const [method, path] = entry.split(' ');
    assert.ok(doc.paths[path]?.[method.toLowerCase()], `${entry} is described in docs/openapi.yaml`);
  }
});
