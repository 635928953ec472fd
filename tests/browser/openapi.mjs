// The helper's API description (docs/openapi.yaml) as a validator of real
// replies: every reply a test receives is checked against the schema the
// description gives for its path, method and status.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import { parse } from 'yaml';

const here = dirname(fileURLToPath(import.meta.url));
export const OPENAPI_PATH = join(here, '..', '..', 'docs', 'openapi.yaml');

export function loadDescription(path = OPENAPI_PATH) {
  return parse(readFileSync(path, 'utf8'));
}

const pointer = (...parts) => '/' + parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');

// A validator of replies: check(method, path, status, contentType, body)
// gives a list of problems, empty when the reply is as described.
export function replyValidator(doc = loadDescription()) {
  const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
  ajv.addSchema(doc, 'openapi.json');
  const compiled = new Map();

  function responseOf(operation, status) {
    const responses = operation.responses ?? {};
    const key = String(status) in responses ? String(status) : `${String(status)[0]}XX` in responses ? `${String(status)[0]}XX` : 'default';
    let response = responses[key];
    let where = ['responses', key];
    if (response?.$ref) {
      const name = response.$ref.replace('#/components/responses/', '');
      response = doc.components.responses[name];
      where = null;
      return { response, base: pointer('components', 'responses', name) };
    }
    return { response, base: where };
  }

  return function check(method, path, status, contentType, body) {
    const route = path.split('?')[0];
    const operation = doc.paths?.[route]?.[method.toLowerCase()];
    if (!operation) return [`${method} ${route} is not described`];
    const { response, base } = responseOf(operation, status);
    if (!response) return [`${method} ${route} ${status} is not a described status`];
    const type = (contentType || '').split(';')[0].trim().toLowerCase();
    const media = response.content?.[type];
    if (!media) return [`${method} ${route} ${status}: content type "${type}" is not described`];
    if (type !== 'application/json') return [];
    const at = Array.isArray(base) ? pointer('paths', route, method.toLowerCase(), ...base) : base;
    const ref = `openapi.json#${at}${pointer('content', type, 'schema')}`;
    let validate = compiled.get(ref);
    if (!validate) {
      validate = ajv.compile({ $ref: ref });
      compiled.set(ref, validate);
    }
    if (validate(body)) return [];
    return validate.errors.map((e) => `${method} ${route} ${status}: ${e.instancePath || '(reply)'} ${e.message}`);
  };
}
