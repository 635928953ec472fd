// Demo web application: "Firmar varios PDF". Sends every chosen PDF, the PIN
// and the stamp settings to the helper's POST /sign-pdf-batch as one
// multipart form: one PIN and one login for all of them. The answer is the
// ZIP "firmados.zip"; its first entry, resultado.json, says how each file
// went, and the page shows it as a table. Every value that comes from the
// helper is written with textContent, never as markup.

import {levelOf, levelSentence} from './signing-level.js';
import {HELPER_URL, outcome, quelvar, tokenCertificates} from './helper-client.js';
const MAX_FILES = 50;
const $ = (id) => document.getElementById(id);

function setMessage(text, tone = 'info') {
  const el = $('batch-message');
  el.textContent = text;
  el.dataset.tone = tone;
}

// The certificates of the token; the first valid one that can sign is chosen.
async function loadCerts() {
  const select = $('batch-cert');
  try {
    const {result, certs} = await tokenCertificates();
    if (result.kind !== 'json') return;
    select.replaceChildren(new Option('El primero vigente del token', ''));
    let chosen = '';
    for (const cert of certs) {
      if (typeof cert.fingerprint !== 'string') continue;
      const until = typeof cert.valid_to === 'string' ? cert.valid_to.slice(0, 10) : '';
      const state = cert.expired ? ' (vencido)' : cert.not_yet_valid ? ' (todavía no vigente)' : cert.can_sign === false ? ' (no firma)' : '';
      select.append(new Option(`${cert.common_name || '(sin nombre)'} · vence ${until}${state}`, cert.fingerprint));
      if (!chosen && cert.can_sign === true && !cert.expired && !cert.not_yet_valid) chosen = cert.fingerprint;
    }
    select.value = chosen;
  } catch {
    // the status panel already says when the helper cannot be reached
  }
}

// The first entry of a ZIP of stored entries (the helper writes resultado.json
// first): local header, name, extra field, then the bytes.
function firstEntry(buffer) {
  const view = new DataView(buffer);
  if (buffer.byteLength < 30 || view.getUint32(0, true) !== 0x04034b50) return null;
  const size = view.getUint32(18, true);
  const nameLength = view.getUint16(26, true);
  const extraLength = view.getUint16(28, true);
  const name = new TextDecoder().decode(new Uint8Array(buffer, 30, nameLength));
  const start = 30 + nameLength + extraLength;
  return { name, text: new TextDecoder().decode(new Uint8Array(buffer, start, size)) };
}

function showResults(result) {
  const body = $('batch-results').querySelector('tbody');
  body.replaceChildren();
  for (const doc of Array.isArray(result.documents) ? result.documents : []) {
    const row = document.createElement('tr');
    const file = document.createElement('td');
    file.textContent = typeof doc.file === 'string' && doc.file ? doc.file : '(sin nombre)';
    const state = document.createElement('td');
    state.textContent = doc.ok === true ? `Firmado: ${doc.name}` : (typeof doc.error === 'string' ? doc.error : 'No se firmó');
    state.dataset.tone = doc.ok === true ? 'ok' : 'error';
    const level = document.createElement('td');
    level.textContent = doc.ok === true && typeof doc.level === 'string' ? levelSentence(doc.level, doc.level_reason).trim() : '';
    row.append(file, state, level);
    body.append(row);
  }
  $('batch-results').hidden = body.children.length === 0;
}

function offerDownload(blob) {
  const link = $('batch-download');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(blob);
  link.download = 'firmados.zip';
  link.hidden = false;
  link.click();
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

async function signBatch(event) {
  event.preventDefault();
  const pinField = $('batch-pin');
  const files = [...$('batch-files').files];
  if (files.length === 0) return setMessage('Elegí los PDF a firmar.', 'warn');
  if (files.length > MAX_FILES) return setMessage(`Elegí hasta ${MAX_FILES} PDF por vez.`, 'warn');
  if (!pinField.value) return setMessage('Ingresá el PIN del token.', 'warn');

  const request = {
    files,
    pin: pinField.value,
    certFingerprint: $('batch-cert').value,
    appearance: {default_style: $('batch-style').value},
    // Empty: the helper's default time-stamp service; a blank: no time-stamp.
    tsaUrl: $('batch-no-tsa').checked ? ' ' : $('batch-tsa').value,
    lockDocument: $('batch-lock').checked,
  };
  if (levelOf('batch')) request.level = levelOf('batch');
  pinField.value = '';  // the PIN leaves the page with this request only

  const button = $('batch-submit');
  button.disabled = true;
  $('batch-download').hidden = true;
  $('batch-results').hidden = true;
  const started = Date.now();
  const progress = () =>
    setMessage(`Firmando ${plural(files.length, 'documento', 'documentos')} con una sola sesión del token… ${Math.round((Date.now() - started) / 1000)} s`);
  progress();
  const timer = setInterval(progress, 1000);
  try {
    const answer = await outcome(quelvar.signPdfBatch(request));
    if (answer.kind === 'unreachable') throw new Error('unreachable');
    if (answer.kind === 'file') {
      const blob = answer.blob;
      const entry = firstEntry(await blob.arrayBuffer());
      let result = null;
      try {
        result = entry && entry.name === 'resultado.json' ? JSON.parse(entry.text) : null;
      } catch {
        result = null;
      }
      offerDownload(blob);
      if (!result) return setMessage('Se descargó "firmados.zip".', 'ok');
      showResults(result);
      const failed = Number(result.failed) || 0;
      const text = `Se firmaron ${plural(Number(result.signed) || 0, 'documento', 'documentos')}` +
        (failed ? ` y ${plural(failed, 'no se pudo firmar', 'no se pudieron firmar')} (ver la tabla).` : '.') +
        ' Se descargó "firmados.zip".';
      setMessage(text, failed ? 'warn' : 'ok');
      return;
    }
    let text = `El helper respondió con un error inesperado (HTTP ${answer.status}).`;
    const data = answer.kind === 'json' ? answer.data : null;
    if (data && typeof data.error === 'string') {
      text = data.error;
      if (typeof data.signed === 'number' && data.signed > 0)
        text +=
            ` Se llegaron a firmar ${data.signed} antes del error, pero no se descargó nada: volvé a firmar el lote.`;
    }
    setMessage(text, 'error');
  } catch {
    setMessage(`No se pudo contactar al helper en ${HELPER_URL}.`, 'error');
  } finally {
    clearInterval(timer);
    button.disabled = false;
  }
}

function syncFields() {
  $('batch-tsa').disabled = $('batch-no-tsa').checked;
  const n = $('batch-files').files.length;
  $('batch-count').textContent = n ? plural(n, 'archivo elegido', 'archivos elegidos') : '';
}

// The demo server's settings: the time-stamp service to start the field with.
async function loadDemoConfig() {
  try {
    const res = await fetch('/demo-config.json', { cache: 'no-store' });
    if (!res.ok) return;
    const config = await res.json();
    const field = $('batch-tsa');
    if (config && typeof config.tsa_url === 'string' && config.tsa_url && !field.value) field.value = config.tsa_url;
  } catch {
    // served by something else: no settings
  }
}

function start() {
  $('batch-form').addEventListener('submit', signBatch);
  for (const id of ['batch-no-tsa', 'batch-files']) $(id).addEventListener('change', syncFields);
  syncFields();
  loadDemoConfig();
  loadCerts();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
