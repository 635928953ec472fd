// Demo web application: sealed containers (.encbox). Seals a file for
// recipients picked from the token or pasted, opens a container with the
// token's PIN, signs a PDF and seals it, and co-signs a sealed PDF and seals
// it again. Results are offered as downloads; every value that comes from
// the helper or a file is written with textContent, never as markup.

import {levelFromHeaders} from './signing-level.js';
import { cosignFields } from './cosign-options.js';
import {HELPER_URL, outcome, quelvar, tokenCertificates} from './helper-client.js';

const $ = (id) => document.getElementById(id);

function say(el, text, tone = 'info') {
  el.textContent = text;
  el.dataset.tone = tone;
}

// A call of the client module whose answer is a file: its bytes, or the
// helper's JSON failure.
async function fileOutcome(call) {
  const result = await outcome(call);
  if (result.kind !== 'file') return result;
  return {kind: 'file', bytes: new Uint8Array(await result.blob.arrayBuffer()), name: result.name, headers: result.headers};
}

function failure(result, what) {
  if (result.kind === 'unreachable') {
    return `No se pudo contactar al helper en ${HELPER_URL}. Verificá que esté corriendo y que este sitio esté entre los orígenes autorizados.`;
  }
  if (result.kind === 'missing') return `Esta versión del helper todavía no ofrece ${what}. Actualizá el helper.`;
  if (result.kind === 'json' && result.data && typeof result.data.error === 'string') return result.data.error;
  return `El helper respondió con un error inesperado (HTTP ${result.status}).`;
}

// Offers bytes as a download. The browser cleans the name up itself; the page
// only keeps it to a base name.
function offerDownload(bytes, name, linkHolder) {
  const base = String(name).split(/[\\/]/).pop() || 'descarga';
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = base;
  a.textContent = `Descargar ${base}`;
  linkHolder.replaceChildren(a);
  a.click();
  // The link stays usable for a while, then the bytes are let go.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The name stored in a container's header ("filename"), or null.
function storedName(bytes) {
  if (bytes.length < 12 || String.fromCharCode(...bytes.slice(0, 4)) !== 'CRBX') return null;
  const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(8);
  if (12 + n > bytes.length) return null;
  try {
    const header = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.slice(12, 12 + n)));
    return typeof header.filename === 'string' && header.filename !== '' ? header.filename : null;
  } catch {
    return null;
  }
}

// A certificate pasted as PEM or as bare Base64, as the Base64 of its DER.
function pastedCertificate(text) {
  const pem = text.match(/-----BEGIN CERTIFICATE-----([\s\S]*?)-----END CERTIFICATE-----/);
  const b64 = (pem ? pem[1] : text).replace(/\s+/g, '');
  if (b64 === '') return null;
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(b64) || b64.length % 4 !== 0) return undefined;
  return b64;
}

// ---- recipients from the token ----------------------------------------------

let tokenCerts = [];

async function loadRecipients() {
  const button = $('enc-load-certs');
  const message = $('enc-certs-message');
  button.disabled = true;
  say(message, 'Leyendo el token…');
  try {
    const {result} = await tokenCertificates();
    const list = $('enc-cert-list');
    list.replaceChildren();
    if (result.kind !== 'json' || !result.data || result.data.ok !== true) {
      say(message, failure(result, 'la lista de certificados'), 'error');
      return;
    }
    tokenCerts = (Array.isArray(result.data.certs) ? result.data.certs : []).filter(
      (c) => typeof c.cert_der_b64 === 'string' && typeof c.fingerprint === 'string',
    );
    tokenCerts.forEach((cert, i) => {
      const label = document.createElement('label');
      label.className = 'check';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = String(i);
      box.name = 'enc-recipient';
      const text = document.createElement('span');
      text.textContent = `${cert.common_name || 'Sin nombre'} · ${cert.fingerprint.slice(0, 16)}…`;
      label.append(box, text);
      list.append(label);
    });
    say(message, tokenCerts.length ? 'Elegí los destinatarios.' : 'El token no tiene certificados legibles.', tokenCerts.length ? 'ok' : 'warn');
  } finally {
    button.disabled = false;
  }
}

function chosenRecipients() {
  const out = [];
  for (const box of document.querySelectorAll('input[name="enc-recipient"]:checked')) {
    const cert = tokenCerts[Number(box.value)];
    if (cert) out.push({ cert_der_b64: cert.cert_der_b64, fingerprint: cert.fingerprint, common_name: cert.common_name || '' });
  }
  return out;
}

// The recipients chosen above, or the reason there are none.
function recipientsOrReason() {
  const recipients = chosenRecipients();
  const pasted = pastedCertificate($('enc-pasted').value);
  if (pasted === undefined) return { reason: 'El certificado pegado no es PEM ni Base64 válido.' };
  if (pasted) recipients.push({ cert_der_b64: pasted, common_name: $('enc-pasted-name').value.trim() });
  if (recipients.length === 0) return { reason: 'Elegí al menos un destinatario o pegá su certificado.' };
  return { recipients };
}

// ---- seal ---------------------------------------------------------------------

async function seal(event) {
  event.preventDefault();
  const message = $('enc-message');
  $('enc-download').replaceChildren();
  const file = $('enc-file').files[0];
  if (!file) return say(message, 'Elegí el archivo a cifrar.', 'warn');
  const { recipients, reason } = recipientsOrReason();
  if (reason) return say(message, reason, 'warn');

  const name = $('enc-name').value || file.name;

  const button = $('enc-submit');
  button.disabled = true;
  say(message, 'Cifrando…');
  try {
    const result =
        await fileOutcome(quelvar.encrypt({file, recipients, originalName: $('enc-name').value || undefined}));
    if (result.kind !== 'file') return say(message, failure(result, 'el cifrado de archivos'), 'error');
    offerDownload(result.bytes, `${name || 'archivo'}.encbox`, $('enc-download'));
    say(message, `Archivo cifrado para ${recipients.length} destinatario${recipients.length === 1 ? '' : 's'}.`, 'ok');
  } finally {
    button.disabled = false;
  }
}

// ---- open ---------------------------------------------------------------------

async function open(event) {
  event.preventDefault();
  const message = $('dec-message');
  $('dec-download').replaceChildren();
  const pinField = $('dec-pin');
  const pin = pinField.value;
  pinField.value = ''; // the PIN is not kept in the page after it is sent
  const file = $('dec-file').files[0];
  if (!file || !pin) return say(message, 'Elegí el archivo .encbox y escribí el PIN.', 'warn');
  const bytes = new Uint8Array(await file.arrayBuffer());

  const button = $('dec-submit');
  button.disabled = true;
  say(message, 'Descifrando con el token…');
  try {
    const result = await fileOutcome(quelvar.decrypt({file: new File([bytes], file.name), pin}));
    if (result.kind !== 'file') return say(message, failure(result, 'el descifrado de archivos'), 'error');
    offerDownload(result.bytes, storedName(bytes) || 'descifrado', $('dec-download'));
    // Other panels (verify.js) read the opened file from here.
    document.dispatchEvent(new CustomEvent('quelvar:pdf', { detail: { blob: new Blob([result.bytes]), name: storedName(bytes) || 'descifrado' } }));
    say(message, 'Archivo descifrado.', 'ok');
  } finally {
    button.disabled = false;
  }
}

// ---- sign and seal -------------------------------------------------------------

// Takes the PIN out of its field (it is not kept in the page after sending).
function takePin(id) {
  const field = $(id);
  const pin = field.value;
  field.value = '';
  return pin;
}

async function signAndSeal(event) {
  event.preventDefault();
  const message = $('sae-message');
  $('sae-download').replaceChildren();
  const pin = takePin('sae-pin');
  const file = $('sae-file').files[0];
  if (!file || !pin) return say(message, 'Elegí el PDF y escribí el PIN.', 'warn');
  const { recipients, reason } = recipientsOrReason();
  if (reason) return say(message, reason, 'warn');

  const name = $('sae-name').value || file.name || 'doc.pdf';
  const button = $('sae-submit');
  button.disabled = true;
  say(message, 'Firmando con el token y cifrando…');
  try {
    const result = await fileOutcome(
        quelvar.signAndEncrypt(
            {file, pin, recipients, originalName: $('sae-name').value || undefined, ...cosignFields('sae')}),
    );
    if (result.kind !== 'file') return say(message, failure(result, 'firmar y cifrar'), 'error');
    offerDownload(result.bytes, `${name}.signed.encbox`, $('sae-download'));
    say(message, `Documento firmado y cifrado para ${recipients.length} destinatario${recipients.length === 1 ? '' : 's'}.${levelFromHeaders(result.headers)}`, 'ok');
  } finally {
    button.disabled = false;
  }
}

async function reopenSignReseal(event) {
  event.preventDefault();
  const message = $('dse-message');
  $('dse-download').replaceChildren();
  const pin = takePin('dse-pin');
  const file = $('dse-file').files[0];
  if (!file || !pin) return say(message, 'Elegí el archivo .encbox y escribí el PIN.', 'warn');
  const { recipients, reason } = recipientsOrReason();
  if (reason) return say(message, `${reason} Incluí a los destinatarios originales que deban seguir leyéndolo.`, 'warn');

  const button = $('dse-submit');
  button.disabled = true;
  say(message, 'Abriendo, firmando con el token y volviendo a cifrar…');
  try {
    const result = await fileOutcome(
        quelvar.decryptSignEncrypt(
            {file, pin, recipients, lockDocument: $('dse-lock').checked, ...cosignFields('dse')}),
    );
    if (result.kind !== 'file') return say(message, failure(result, 'abrir, firmar y volver a cifrar'), 'error');
    offerDownload(result.bytes, 'cofirmado.encbox', $('dse-download'));
    document.dispatchEvent(new CustomEvent('quelvar:sealed', { detail: { name: 'cofirmado.encbox' } }));
    say(message, `Documento cofirmado y cifrado para ${recipients.length} destinatario${recipients.length === 1 ? '' : 's'}.${levelFromHeaders(result.headers)}`, 'ok');
  } finally {
    button.disabled = false;
  }
}

function start() {
  $('enc-load-certs').addEventListener('click', loadRecipients);
  $('enc-form').addEventListener('submit', seal);
  $('dec-form').addEventListener('submit', open);
  $('sae-form').addEventListener('submit', signAndSeal);
  $('dse-form').addEventListener('submit', reopenSignReseal);
}

start();
