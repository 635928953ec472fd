// Demo web application: the signing options of «Firmar y cifrar» and «Abrir,
// firmar y volver a cifrar», as «Firmar PDF» has them: the certificate
// (a signing one preselected), the stamp style and the time-stamp service
// (prefilled with the demo's test service). encbox.js asks for the form
// fields with cosignFields(prefix) when it builds each request.

import {tokenCertificates} from './helper-client.js';
import {levelOf} from './signing-level.js';

const $ = (id) => document.getElementById(id);
const PREFIXES = ['sae', 'dse'];

// The first certificate that is valid and may sign: the one to preselect.
export function signingChoice(certs) {
  const usable = certs.find((c) => typeof c.fingerprint === 'string' && !c.expired && !c.not_yet_valid && c.can_sign !== false);
  return usable ? usable.fingerprint : '';
}

let certsLoaded = null;
function loadCerts() {
  if (!certsLoaded) {
    certsLoaded = tokenCertificates().then(({result, certs}) => {
      if (result.kind !== 'json') certsLoaded = null;  // try again on the next look
      return certs;
    });
  }
  return certsLoaded;
}

async function fillCertChoice(select) {
  if (select.dataset.loaded) return;
  const certs = await loadCerts();
  if (!certs.length) return;
  select.dataset.loaded = '1';
  select.replaceChildren(new Option('El primero vigente del token', ''));
  for (const cert of certs) {
    if (typeof cert.fingerprint !== 'string') continue;
    const until = typeof cert.valid_to === 'string' ? cert.valid_to.slice(0, 10) : '';
    const state = cert.expired ? ' (vencido)' : cert.not_yet_valid ? ' (todavía no vigente)' : cert.can_sign === false ? ' (solo cifrado)' : '';
    select.append(new Option(`${cert.common_name || '(sin nombre)'} · vence ${until}${state}`, cert.fingerprint));
  }
  select.value = signingChoice(certs);
}

// The signing options of the form `prefix`, as the client module takes them.
export function cosignFields(prefix) {
  const options = {};
  const fp = $(`${prefix}-cert`)?.value;
  if (fp) options.certFingerprint = fp;
  const style = $(`${prefix}-style`)?.value;
  if (style) options.appearance = {default_style: style};
  // An empty field: the helper's default service; a blank: no time-stamp.
  const tsa = $(`${prefix}-tsa`);
  if ($(`${prefix}-no-tsa`)?.checked) options.tsaUrl = ' ';
  else if (tsa && tsa.value.trim()) options.tsaUrl = tsa.value.trim();
  if (levelOf(prefix)) options.level = levelOf(prefix);
  return options;
}

async function prefillTsa() {
  try {
    const res = await fetch('/demo-config.json', { cache: 'no-store' });
    if (!res.ok) return;
    const config = await res.json();
    if (!config || typeof config.tsa_url !== 'string' || !config.tsa_url) return;
    for (const p of PREFIXES) {
      const field = $(`${p}-tsa`);
      if (field && !field.value) field.value = config.tsa_url;
    }
  } catch {
    // served by something else: no settings
  }
}

function start() {
  for (const p of PREFIXES) {
    const select = $(`${p}-cert`);
    if (select) {
      select.addEventListener('focus', () => fillCertChoice(select));
      select.addEventListener('pointerdown', () => fillCertChoice(select));
      fillCertChoice(select);
    }
    const noTsa = $(`${p}-no-tsa`);
    const tsa = $(`${p}-tsa`);
    if (noTsa && tsa) {
      const sync = () => { tsa.disabled = noTsa.checked; };
      noTsa.addEventListener('change', sync);
      sync();
    }
  }
  prefillTsa();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
