// Why the page gets no answer from the helper, and what a failure's
// "reason" asks the page to do. app.js and the flows use it.
//
// A page whose origin the helper does not allow cannot read any answer, not
// even /status: the browser rejects that fetch exactly as when the helper is
// not running. Two things the browser does offer tell them apart:
//   - the permission for the user's own machine (Local Network Access):
//     "loopback-network" (Chromium 145 and later), else
//     "local-network-access"; "denied" means the browser stops every call;
//   - a `mode: 'no-cors'` request: it resolves (with an opaque answer the
//     page cannot read) when something answered, and fails with a network
//     error when nothing did.

import {createClient} from '/vendor/quelvar-client.js';

// 'ok' | 'prompt' (the browser has not been allowed yet: its question is
// pending or was let pass) | 'blocked' (the browser does not permit it) |
// 'refused' (running, but this origin is not allowed) | 'down' (not running),
// as the client module's reach() tells them.
export function helperReach(helperUrl) {
  return createClient({helperUrl}).reach();
}

// 'granted' | 'denied' | 'prompt', or null where the browser knows neither name.
export function localNetworkPermission() {
  return createClient().localNetworkPermission();
}

export function reachText(state, helperUrl) {
  switch (state) {
    case 'blocked':
      return (
        'Tu navegador no le permite a este sitio conectarse con Quelvar en tu PC. Tocá el ícono a la izquierda de ' +
        'la dirección, abrí la configuración del sitio, permití el acceso a la red local y recargá la página.'
      );
    case 'prompt':
      return (
          'Tu navegador todavía no le permitió a este sitio conectarse con Quelvar en tu PC. Aceptá su pregunta de ' +
          'acceso a la red local (o tocá el ícono a la izquierda de la dirección y permitilo) y recargá la página.');
    case 'refused':
      return (
        `Quelvar está abierto en tu PC, pero no atiende a este sitio (${location.origin}): no figura entre sus ` +
        'orígenes autorizados. Avisale al administrador del sitio.'
      );
    case 'down':
      return (
        `Quelvar no está abierto en tu PC (no responde en ${helperUrl}). Abrilo desde el menú Inicio y tocá ` +
        '«Actualizar».'
      );
    default:
      return '';
  }
}

// ---- "reason" of a failure reply ------------------------------------------------

// A PIN the user can type again: the field is cleared and focused.
const RETYPE_PIN = new Set(['pin_incorrect', 'pin_invalid']);

// What the page adds to the helper's sentence for a reason, if anything.
export function reasonAdvice(reason) {
  switch (reason) {
    case 'pin_final_try':
      return (
        'No vuelvas a probar un PIN del que no estés seguro: un error más bloquea el token. Si no lo recordás, ' +
        'usá la herramienta de desbloqueo del fabricante del token (por ejemplo SafeNet Authentication Client).'
      );
    case 'pin_locked':
      return 'El token está bloqueado: desbloquealo con la herramienta del fabricante del token antes de volver a intentar.';
    case 'token_absent':
    case 'token_removed':
      return 'Conectá el token y volvé a intentar.';
    case 'rate_limited':
      return 'Esperá un minuto antes de volver a intentar.';
    default:
      return '';
  }
}

// Applies a failure reply's reason to its form: the message gets the
// advice, `data-reason` for styling, and the PIN field focus when the PIN
// can simply be typed again.
export function applyReason(reason, { message, pinField } = {}) {
  if (!reason || typeof reason !== 'string') return;
  if (message) {
    message.dataset.reason = reason;
    const advice = reasonAdvice(reason);
    if (advice && !message.textContent.includes(advice)) message.textContent += ` ${advice}`;
  }
  if (pinField && RETYPE_PIN.has(reason)) {
    pinField.value = '';
    pinField.focus();
  }
}

// ---- PIN state before the PIN is typed ----------------------------------------

// The warning for a certificate's token ("pin_state" of /certs), or ''.
export function pinStateWarning(state) {
  switch (state) {
    case 'locked':
      return 'El PIN de este token está bloqueado: no se puede usar hasta desbloquearlo con la herramienta del fabricante del token.';
    case 'final_try':
      return (
        'Al token le queda UN SOLO intento de PIN: Quelvar no lo usa, para no bloquearlo. Verificá el PIN con la ' +
        'herramienta del fabricante del token (por ejemplo SafeNet Authentication Client), que además lo desbloquea ' +
        'o lo cambia, y volvé a cargar la página.'
      );
    case 'count_low':
      return 'Al token le quedan pocos intentos de PIN. Escribilo con cuidado.';
    default:
      return '';
  }
}

// Shows the warning for the token of the chosen certificate under a PIN
// field (`note`, an element of its own). On a final try or a locked PIN the
// helper refuses before it spends a try, so the form is not offered at all:
// the warning says what to do instead.
export function showPinState(state, { note, pinField, submit }) {
  const text = pinStateWarning(state);
  const refused = state === 'locked' || state === 'final_try';
  note.textContent = text;
  note.hidden = !text;
  note.dataset.pinState = state || 'ok';
  note.dataset.tone = state === 'count_low' ? 'warn' : 'error';
  if (pinField) pinField.disabled = refused;
  if (submit) submit.disabled = refused;
}

// The PIN state of the token holding `fingerprint` in a /certs list (the
// first certificate's when none is chosen).
export function pinStateOf(certs, fingerprint) {
  if (!Array.isArray(certs) || certs.length === 0) return 'ok';
  const cert = (fingerprint && certs.find((c) => c && c.fingerprint === fingerprint)) || certs[0];
  return typeof cert?.pin_state === 'string' ? cert.pin_state : 'ok';
}
