// The demo's one way to the helper: the integrator's client module
// (clients/quelvar-client, served by the demo server as
// /vendor/quelvar-client.js), and the shapes the panels read its outcome in.

import {createClient, QuelvarError} from '/vendor/quelvar-client.js';

export const HELPER_URL = 'http://127.0.0.1:5099';
export const quelvar = createClient({helperUrl: HELPER_URL});

// How far a call of the client got, in the panels' terms:
//   {kind: 'json', status, data}    the helper answered with JSON (ok or not)
//   {kind: 'file', blob, name, headers}  a download (headers: the answer's)
//   {kind: 'missing', status}       the helper does not offer this path (404/405)
//   {kind: 'other', status}         an answer that is not the helper's
//   {kind: 'unreachable'}           no readable answer
export async function outcome(call) {
  try {
    const value = await call;
    if (value && value.blob instanceof Blob) return {kind: 'file', blob: value.blob, name: value.name, headers: value.headers};
    return {kind: 'json', status: 200, data: value};
  } catch (e) {
    if (!(e instanceof QuelvarError)) throw e;
    if (e.reason === 'unreachable') return {kind: 'unreachable'};
    if (e.status === 404 || e.status === 405) return {kind: 'missing', status: e.status};
    if (e.reply) return {kind: 'json', status: e.status, data: e.reply};
    return {kind: 'other', status: e.status};
  }
}

// The certificates of the token ([] when it cannot be read).
export async function tokenCertificates() {
  const result = await outcome(quelvar.certs());
  return {
    result,
    certs: result.kind === 'json' && result.data?.ok === true && Array.isArray(result.data.certs) ? result.data.certs :
                                                                                                    []
  };
}
