// "Ingreso con token": the login round trip of an integrating site.
//   1. POST /api/challenge on the site        -> {"nonce"}
//   2. POST /sign-challenge on the helper     -> the token's signature and certificate
//   3. POST /api/login on the site            -> who logged in, or why not
// The PIN goes to the helper only, never to the site.
import {
  $,
  callHelper,
  explainUnreachable,
  failureText,
  missingMessage,
  setMessage,
  showNetworkHint,
  UNREACHABLE,
} from './app.js';

// One call to the site's own API (same origin). {status, data} where data is
// the JSON answer or null.
async function callSite(path, json) {
  const init = { method: 'POST', credentials: 'same-origin', cache: 'no-store', headers: { 'Content-Type': 'application/json' } };
  init.body = JSON.stringify(json ?? {});
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    return { status: 0, data: null };
  }
  try {
    return { status: res.status, data: await res.json() };
  } catch {
    return { status: res.status, data: null };
  }
}

function siteFailure(result, what) {
  if (result.data && typeof result.data.error === 'string') return result.data.error;
  if (result.status === 0) return `No se pudo contactar al sitio para ${what}.`;
  return `El sitio respondió con un error inesperado al ${what} (HTTP ${result.status}).`;
}

function certLabel(cert) {
  let text = `${cert.common_name || 'Sin nombre'} · ${cert.fingerprint.slice(0, 12)}…`;
  if (typeof cert.key_type === 'string' && cert.key_type) text += ` · ${cert.key_type}`;
  if (cert.expired) text += ' (vencido)';
  else if (cert.not_yet_valid) text += ' (todavía no vigente)';
  return text;
}

// The certificates the user may choose from; until the user chooses, the
// first one within its dates that can sign. Expired ones stay choosable: the
// site, not the page, decides what it accepts, and says why it refuses.
function fillCertChoice(certs) {
  const select = $('challenge-cert');
  const keep = select.value;
  select.replaceChildren(select.options[0]);
  let usable = '';
  for (const cert of certs) {
    if (!cert || typeof cert.fingerprint !== 'string') continue;
    const opt = document.createElement('option');
    opt.value = cert.fingerprint;
    opt.textContent = certLabel(cert);
    select.append(opt);
    if (!usable && !cert.expired && !cert.not_yet_valid && cert.can_sign !== false) usable = cert.fingerprint;
  }
  select.value = keep || usable;
  if (select.value !== (keep || usable)) select.value = '';
}

async function loadCertChoice() {
  const result = await callHelper('/certs');
  if (result.kind === 'json' && result.data?.ok === true && Array.isArray(result.data.certs)) {
    fillCertChoice(result.data.certs);
  }
}

function showLogin(who) {
  $('login-name').textContent = who.common_name || 'titular sin nombre';
  $('login-cuit').textContent = who.cuit || 'No figura en el certificado';
  $('login-token').textContent = [who.token_label, who.token_serial].filter(Boolean).join(' · ') || 'Sin identificar';
  $('login-result').hidden = false;
  $('challenge-form').hidden = true;
}

function logout() {
  $('login-result').hidden = true;
  $('challenge-form').hidden = false;
  setMessage($('challenge-message'), '');
  $('challenge-pin').focus();
}

async function login(event) {
  event.preventDefault();
  const pinField = $('challenge-pin');
  const pin = pinField.value;
  pinField.value = ''; // the PIN is not kept in the page after it is sent
  const message = $('challenge-message');
  $('login-result').hidden = true;
  if (!pin) {
    setMessage(message, 'Escribí el PIN del token.', 'warn');
    return;
  }
  const button = $('challenge-sign');
  button.disabled = true;
  try {
    setMessage(message, 'Pidiendo un desafío al sitio…');
    const challenge = await callSite('/api/challenge');
    const nonce = challenge.data?.nonce;
    if (challenge.status !== 200 || typeof nonce !== 'string') {
      setMessage(message, siteFailure(challenge, 'pedir el desafío'), 'error');
      return;
    }

    setMessage(message, 'Firmando el desafío con el token…');
    const request = { nonce, pin };
    const fingerprint = $('challenge-cert').value;
    if (fingerprint) request.cert_fingerprint = fingerprint;
    const signed = await callHelper('/sign-challenge', { method: 'POST', json: request });
    if (signed.kind === 'missing') {
      setMessage(message, missingMessage('el ingreso con token'), 'warn');
      return;
    }
    if (signed.kind === 'unreachable') {
      const text = await explainUnreachable('el ingreso con token');
      showNetworkHint(text === UNREACHABLE); // not when /status still answers
      setMessage(message, text, 'error');
      return;
    }
    if (signed.kind !== 'json' || signed.data?.ok !== true) {
      setMessage(message, failureText(signed), 'error');
      return;
    }

    setMessage(message, 'Verificando la firma en el sitio…');
    const { signature_b64, cert_der_b64, token_serial, token_label, alg } = signed.data;
    const verdict = await callSite('/api/login', { nonce, signature_b64, cert_der_b64, token_serial, token_label, alg });
    if (verdict.status === 200 && verdict.data?.ok === true) {
      showLogin(verdict.data);
      setMessage(message, 'Ingresaste con tu token.', 'ok');
    } else {
      setMessage(message, `El sitio rechazó el ingreso: ${siteFailure(verdict, 'verificar el ingreso')}`, 'error');
    }
  } finally {
    button.disabled = false;
  }
}

document.addEventListener('quelvar:certs', (event) => fillCertChoice(event.detail));
$('challenge-form').addEventListener('submit', login);
$('login-logout').addEventListener('click', logout);
loadCertChoice();
