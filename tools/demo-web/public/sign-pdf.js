// Demo web application: "Firmar PDF". Sends the PDF, the PIN and the stamp
// settings to the helper's POST /sign-pdf as one multipart form and offers
// the signed file as the download "firmado.pdf". Every value that comes from
// the helper is written with textContent, never as markup.

import {levelFromHeaders, levelOf} from './signing-level.js';
import {HELPER_URL, outcome, quelvar, tokenCertificates} from './helper-client.js';
import {applyReason} from './reach.js';
const $ = (id) => document.getElementById(id);

function setMessage(text, tone = 'info') {
  const el = $('signpdf-message');
  el.textContent = text;
  el.dataset.tone = tone;
}

// The certificates of the token, for the choice of signer.
async function loadCerts() {
  const select = $('signpdf-cert');
  const button = $('signpdf-certs-load');
  button.disabled = true;
  try {
    const {result, certs: listed} = await tokenCertificates();
    if (result.kind !== 'json') throw new Error('unreachable');
    const data = result.data;
    select.replaceChildren(new Option('El primero vigente del token', ''));
    const certs = listed;
    for (const cert of certs) {
      if (typeof cert.fingerprint !== 'string') continue;
      const until = typeof cert.valid_to === 'string' ? cert.valid_to.slice(0, 10) : '';
      const state = cert.expired ? ' (vencido)' : cert.not_yet_valid ? ' (todavía no vigente)' : '';
      select.append(new Option(`${cert.common_name || '(sin nombre)'} · vence ${until}${state}`, cert.fingerprint));
    }
    // A certificate that may sign is chosen from the start (an
    // encryption-only one makes validators flag the signature).
    const usable = certs.find((c) => typeof c.fingerprint === 'string' && !c.expired && !c.not_yet_valid && c.can_sign !== false);
    if (usable) select.value = usable.fingerprint;
    if (data && data.ok !== true && typeof data.error === 'string') setMessage(data.error, 'error');
    else setMessage(certs.length ? `${certs.length} certificado(s) para elegir.` : 'El token no tiene certificados.', certs.length ? 'ok' : 'warn');
  } catch {
    setMessage(`No se pudo contactar al helper en ${HELPER_URL}.`, 'error');
  } finally {
    button.disabled = false;
  }
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result)); // a data URL: the helper reads what follows the comma
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function numberOf(id) {
  const v = $(id).value.trim();
  return v === '' ? undefined : Number(v);
}

// The appearance settings the helper reads; keys left empty are not sent.
async function buildAppearance() {
  const appearance = { default_style: $('signpdf-style').value };
  for (const [key, id] of [['signer_name', 'signpdf-signer'], ['reason', 'signpdf-reason'], ['location', 'signpdf-location']]) {
    const v = $(id).value.trim();
    if (v) appearance[key] = v;
  }
  appearance.show_date = $('signpdf-show-date').checked;
  if ($('signpdf-custom').checked) {
    Object.assign(appearance, {
      page: numberOf('signpdf-page') ?? 1,
      x: numberOf('signpdf-x') ?? 0,
      y: numberOf('signpdf-y') ?? 0,
      w: numberOf('signpdf-w') ?? 0,
      h: numberOf('signpdf-h') ?? 0,
    });
  }
  const logo = $('signpdf-logo').files[0];
  if (logo && appearance.default_style === 'LOGO') appearance.image_base64 = await readAsBase64(logo);
  return appearance;
}

function offerDownload(blob) {
  const link = $('signpdf-download');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(blob);
  link.download = 'firmado.pdf';
  link.hidden = false;
  link.click();
}

async function signPdf(event) {
  event.preventDefault();
  const pinField = $('signpdf-pin');
  const file = $('signpdf-file').files[0];
  if (!file) return setMessage('Elegí el PDF a firmar.', 'warn');
  if (!pinField.value) return setMessage('Ingresá el PIN del token.', 'warn');

  const request = {
    file,
    pin: pinField.value,
    certFingerprint: $('signpdf-cert').value,
    appearance: await buildAppearance(),
    // Empty: the helper's default time-stamp service; a blank: no time-stamp.
    tsaUrl: $('signpdf-no-tsa').checked ? ' ' : $('signpdf-tsa').value,
    lockDocument: $('signpdf-lock').checked,
  };
  if (levelOf('signpdf')) request.level = levelOf('signpdf');
  pinField.value = '';  // the PIN leaves the page with this request only

  const button = $('signpdf-submit');
  button.disabled = true;
  $('signpdf-download').hidden = true;
  setMessage('Firmando con el token…');
  try {
    const result = await outcome(quelvar.signPdf(request));
    if (result.kind === 'unreachable') throw new Error('unreachable');
    if (result.kind === 'file') {
      const signed = result.blob;
      offerDownload(signed);
      // Other panels (verify.js) read the signed file from here.
      document.dispatchEvent(new CustomEvent('quelvar:pdf', { detail: { blob: signed, name: 'firmado.pdf' } }));
      setMessage(`Documento firmado. Se descargó "firmado.pdf".${levelFromHeaders(result.headers)}`, 'ok');
      return;
    }
    const data = result.kind === 'json' ? result.data : null;
    const text = data && typeof data.error === 'string' ?
        data.error :
        `El helper respondió con un error inesperado (HTTP ${result.status}).`;
    const reason = data?.reason;
    setMessage(text, 'error');
    applyReason(reason, { message: $('signpdf-message'), pinField });
  } catch {
    setMessage(`No se pudo contactar al helper en ${HELPER_URL}.`, 'error');
  } finally {
    button.disabled = false;
  }
}

function syncFields() {
  $('signpdf-position').hidden = !$('signpdf-custom').checked;
  $('signpdf-logo-row').hidden = $('signpdf-style').value !== 'LOGO';
  $('signpdf-tsa').disabled = $('signpdf-no-tsa').checked;
}

// The demo server's settings: a time-stamp service to start the field with
// (tools/run-helper.sh runs a test one on loopback). Without them the field
// stays empty, which means the helper's default service.
async function loadDemoConfig() {
  try {
    const res = await fetch('/demo-config.json', { cache: 'no-store' });
    if (!res.ok) return;
    const config = await res.json();
    const field = $('signpdf-tsa');
    if (config && typeof config.tsa_url === 'string' && config.tsa_url && !field.value) field.value = config.tsa_url;
  } catch {
    // served by something else: no settings
  }
}

function start() {
  $('signpdf-form').addEventListener('submit', signPdf);
  $('signpdf-certs-load').addEventListener('click', loadCerts);
  for (const id of ['signpdf-custom', 'signpdf-style', 'signpdf-no-tsa']) $(id).addEventListener('change', syncFields);
  syncFields();
  loadDemoConfig();
  loadCerts();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
