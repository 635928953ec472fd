// Checks every reply the HTTP tests received (recorded by the helpers they
// started, one JSON line per answer) against docs/openapi.yaml:
//   node validate-replies.mjs <folder of replies-*.jsonl>
// Prints what was checked per endpoint and every reply that drifts from the
// description; exits 1 when one does, 77 (skipped) when nothing was recorded.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { replyValidator } from './openapi.mjs';

const folder = process.argv[2];
if (!folder) {
  console.error('usage: node validate-replies.mjs <folder>');
  process.exit(2);
}
let files = [];
try {
  files = readdirSync(folder).filter((f) => f.endsWith('.jsonl'));
} catch {
  // no folder: nothing was recorded
}
const check = replyValidator();
const counts = new Map();
const problems = new Map();
let total = 0;
for (const file of files) {
  for (const text of readFileSync(join(folder, file), 'utf8').split('\n')) {
    if (!text.trim()) continue;
    const r = JSON.parse(text);
    // Answers outside the endpoints (unknown paths, methods, preflights,
    // refused host names) are the server's, not the API's.
    if (r.status === 404 || r.status === 405 || r.method === 'OPTIONS' || r.method === 'HEAD') continue;
    if (r.status === 403 && r.body?.reason === 'host_refused') continue;
    total += 1;
    const key = `${r.method} ${r.path} ${r.status}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
    for (const p of check(r.method, r.path, r.status, r.content_type, r.body)) {
      const seen = problems.get(p) ?? { n: 0, example: r.body };
      seen.n += 1;
      problems.set(p, seen);
    }
    if (r.status === 429 && !r.headers?.['Retry-After']) {
      const p = `${r.method} ${r.path} 429: no Retry-After header`;
      problems.set(p, { n: (problems.get(p)?.n ?? 0) + 1, example: r.body });
    }
  }
}
for (const [key, n] of [...counts].sort()) console.log(`checked ${String(n).padStart(5)}  ${key}`);
if (total === 0) {
  // Nothing ran that talks to a helper (ctest -R of this test alone): there
  // is nothing to check. A whole run that records nothing skips, and a skip
  // fails CI, so the recording cannot go missing unnoticed.
  console.error(`SKIP: no reply recorded in ${folder}: no HTTP test ran, or the helpers were not started with HELPER_TEST_REPLY_LOG`);
  process.exit(77);
}
for (const [p, { n, example }] of problems) {
  console.error(`DRIFT (${n}×) ${p}\n    e.g. ${JSON.stringify(example).slice(0, 400)}`);
}
console.log(`${total} replies checked against docs/openapi.yaml, ${problems.size} kinds of drift`);
process.exit(problems.size === 0 ? 0 : 1);
