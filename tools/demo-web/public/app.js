// Demo web application: calls the local helper across origins, the way the
// real web application's pages do. Every value that comes from the helper is
// written with textContent, never as markup. Each flow of the page has its
// own script (login.js, …) that imports the shared pieces from here.

import {HELPER_URL, outcome, quelvar} from './helper-client.js';
import { helperReach, reachText } from './reach.js';

export {HELPER_URL};
const STATUS_POLL_MS = 5000;

export const $ = (id) => document.getElementById(id);

// One call to the helper. The helper supports no credentials, so none are
// sent. The result says how far the call got:
//   {kind: 'json', status, data}   the helper answered with JSON
//   {kind: 'missing', status}      the helper does not offer this path (404/405)
//   {kind: 'other', status}        an answer that is not JSON
//   {kind: 'unreachable'}          no readable answer: helper not running,
//                                  origin not allowed, or preflight refused
// The calls go through the integrator's client module (helper-client.js).
export function callHelper(path, {method = 'GET', json} = {}) {
  if (path === '/status' && method === 'GET') return outcome(quelvar.status());
  if (path === '/certs' && method === 'GET') return outcome(quelvar.certs());
  if (path === '/sign-challenge' && method === 'POST') {
    return outcome(
        quelvar.signChallenge({nonce: json?.nonce, pin: json?.pin, certFingerprint: json?.cert_fingerprint}));
  }
  throw new Error(`callHelper: ${method} ${path} is not a call of the demo`);
}

export function setMessage(el, text, tone = 'info') {
  el.textContent = text;
  el.dataset.tone = tone;
}

export const UNREACHABLE =
  `No se pudo contactar al helper en ${HELPER_URL}. ` +
  'Verificá que esté corriendo y que este sitio esté entre los orígenes autorizados.';

// Why a call that got no readable answer failed, as far as the page can tell:
// if /status still answers, the helper runs but lacks this function;
// otherwise reach.js tells "not running", "this origin is not allowed" and
// "the browser does not permit it" apart (and the hint shows for the first
// and the last).
export async function explainUnreachable(what) {
  const st = await callHelper('/status');
  if (st.kind === 'json' && st.data && st.data.ok === true) {
    return `El helper (versión ${st.data.version}) no ofrece ${what} todavía. Actualizá el helper.`;
  }
  const reach = await helperReach(HELPER_URL);
  showNetworkHint(reach === 'blocked' || reach === 'down' || reach === 'prompt');
  return reachText(reach, HELPER_URL) || UNREACHABLE;
}

export function missingMessage(what) {
  return `Esta versión del helper todavía no ofrece ${what}. Actualizá el helper.`;
}

export function failureText(result) {
  if (result.kind === 'json' && result.data && typeof result.data.error === 'string') return result.data.error;
  return `El helper respondió con un error inesperado (HTTP ${result.status}).`;
}

// ---- status -------------------------------------------------------------------

function yesNo(flag) {
  return flag === true ? 'sí' : 'no';
}

function tokenText(present) {
  if (present === true) return 'Conectado';
  if (present === false) return 'No conectado. Conectalo al puerto USB.';
  return 'No se puede determinar';
}

function safeHttpUrl(value) {
  try {
    const url = new URL(value);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
  } catch {
    return null;
  }
}

function renderDriver(el, st) {
  el.replaceChildren();
  if (st.driver_installed === true) {
    el.append('Instalado ');
    const code = document.createElement('code');
    code.textContent = st.dll_found ?? '';
    el.append(code);
    return;
  }
  el.append('No instalado. ');
  const href = safeHttpUrl(st.sac_download_url);
  if (href) {
    const a = document.createElement('a');
    a.href = href;
    a.rel = 'noopener noreferrer';
    a.target = '_blank';
    a.textContent = 'Descargar el driver';
    el.append(a);
  }
}

// The hint about the browser's local-network permission, for when the page
// gets no answer from the helper at all.
export function showNetworkHint(show) {
  $('network-hint').hidden = !show;
}

function renderStatus(result) {
  const details = $('status-details');
  const message = $('status-message');
  // result.reach: why an unreachable helper is so (reach.js).
  message.dataset.reach = result.kind === 'unreachable' ? result.reach ?? 'down' : 'ok';
  showNetworkHint(result.kind === 'unreachable' && result.reach !== 'refused');
  if (result.kind !== 'json' || !result.data || result.data.ok !== true) {
    details.hidden = true;
    const unreachable = reachText(result.reach, HELPER_URL) || UNREACHABLE;
    setMessage(message, result.kind === 'unreachable' ? unreachable : failureText(result), 'error');
    return;
  }
  const st = result.data;
  $('st-service').textContent = st.service ?? '';
  $('st-version').textContent = st.version ?? '';
  $('st-token').textContent = tokenText(st.token_present);
  $('st-token').dataset.present = String(st.token_present);
  renderDriver($('st-driver'), st);
  $('st-provider').textContent = st.active_provider ?? 'Ninguno';
  $('st-supported').textContent = Array.isArray(st.supported_tokens) ? st.supported_tokens.join(', ') : '';
  $('st-components').textContent =
    `Token: ${yesNo(st.pkcs11_ok)} · Cifrado: ${yesNo(st.crypto_ok)} · Firma PDF: ${yesNo(st.pdfsign_ok)}`;
  details.hidden = false;
  setMessage(message, 'El helper está funcionando.', 'ok');
}

let statusBusy = false;
async function refreshStatus() {
  if (statusBusy) return;
  statusBusy = true;
  try {
    const result = await callHelper('/status');
    if (result.kind === 'unreachable') result.reach = await helperReach(HELPER_URL);
    renderStatus(result);
  } finally {
    statusBusy = false;
  }
}

// ---- certificates ------------------------------------------------------------

function certRow(cert) {
  const tr = document.createElement('tr');
  const validTo = typeof cert.valid_to === 'string' ? cert.valid_to.slice(0, 10) : '';
  let expiry = validTo;
  if (cert.expired) expiry += ' (vencido)';
  else if (cert.not_yet_valid) expiry += ' (todavía no vigente)';
  else if (cert.expiring_soon) expiry += ` (quedan ${cert.days_remaining} días)`;
  const fp = typeof cert.fingerprint === 'string' ? cert.fingerprint : '';
  for (const text of [cert.common_name, cert.cuit, cert.issuer_cn, expiry, cert.can_sign ? 'sí' : 'no', cert.key_type, fp.slice(0, 16) + '…']) {
    const td = document.createElement('td');
    td.textContent = text ?? '';
    tr.append(td);
  }
  tr.title = fp;
  return tr;
}

function renderCerts(result, unreachableText = UNREACHABLE) {
  const table = $('certs-table');
  const message = $('certs-message');
  const body = table.tBodies[0];
  body.replaceChildren();
  table.hidden = true;
  if (result.kind === 'missing') {
    setMessage(message, missingMessage('la lista de certificados'), 'warn');
    return;
  }
  if (result.kind === 'unreachable') {
    setMessage(message, unreachableText, 'error');
    return;
  }
  if (result.kind !== 'json' || !result.data || result.data.ok !== true) {
    setMessage(message, failureText(result), 'error');
    return;
  }
  const certs = Array.isArray(result.data.certs) ? result.data.certs : [];
  // Flows that let the user choose a certificate listen for this.
  document.dispatchEvent(new CustomEvent('quelvar:certs', { detail: certs }));
  if (certs.length === 0) {
    setMessage(message, 'El token no tiene certificados legibles.', 'warn');
    return;
  }
  for (const cert of certs) body.append(certRow(cert));
  table.hidden = false;
  setMessage(message, certs.length === 1 ? '1 certificado en el token.' : `${certs.length} certificados en el token.`, 'ok');
}

async function loadCerts() {
  const button = $('certs-load');
  button.disabled = true;
  setMessage($('certs-message'), 'Leyendo el token…');
  try {
    const result = await callHelper('/certs');
    renderCerts(result, result.kind === 'unreachable' ? await explainUnreachable('la lista de certificados') : undefined);
  } finally {
    button.disabled = false;
  }
}

// ---- start -----------------------------------------------------------------------

function start() {
  $('helper-url').textContent = HELPER_URL;
  $('page-origin').textContent = location.origin;
  $('status-refresh').addEventListener('click', refreshStatus);
  $('certs-load').addEventListener('click', loadCerts);
  refreshStatus();
  setInterval(() => {
    if (document.visibilityState === 'visible') refreshStatus();
  }, STATUS_POLL_MS);
}

start();
