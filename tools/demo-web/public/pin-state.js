// The PIN state of the chosen certificate's token, shown under the PIN field
// of "Ingreso con token" and "Firmar PDF" before the user types: /certs
// gives each certificate its token's "pin_state" (read from the token's
// flags without a PIN). On a final try or a locked PIN the form is not
// offered; the note says what to do instead.
import {tokenCertificates} from './helper-client.js';
import {showPinState, pinStateOf} from './reach.js';
const $ = (id) => document.getElementById(id);

// [PIN field, certificate choice, submit button] of each form.
const FORMS = [
  ['challenge-pin', 'challenge-cert', 'challenge-sign'],
  ['signpdf-pin', 'signpdf-cert', 'signpdf-submit'],
];

let certs = [];

function noteFor(pinId) {
  const id = `${pinId}-state`;
  let note = $(id);
  if (!note) {
    note = document.createElement('p');
    note.id = id;
    note.className = 'message pin-state';
    note.setAttribute('role', 'alert');
    note.hidden = true;
    $(pinId)?.closest('label')?.after(note);
  }
  return note;
}

function render() {
  for (const [pinId, certId, submitId] of FORMS) {
    if (!$(pinId)) continue;
    showPinState(pinStateOf(certs, $(certId)?.value), { note: noteFor(pinId), pinField: $(pinId), submit: $(submitId) });
  }
}

async function load() {
  const {result, certs: found} = await tokenCertificates();
  if (result.kind !== 'json') return;  // no helper: the status panel says why
  if (result.data?.ok === true) certs = found;
  render();
}

function start() {
  for (const [, certId] of FORMS) $(certId)?.addEventListener('change', render);
  document.addEventListener('quelvar:certs', (event) => {
    certs = Array.isArray(event.detail) ? event.detail : [];
    render();
  });
  load();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
