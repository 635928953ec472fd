// Demo web application: "Firmas del documento". Whenever the page holds a
// PDF — chosen in "Firmar PDF", just signed there, or just opened with
// "Descifrar" — it asks the helper's POST /verify-pdf who signed it and shows
// the answer as a table with a plain sentence per signature. After "Abrir,
// firmar y volver a cifrar" the co-signed PDF travels sealed, so the panel
// says how to see its signatures. No PIN and no token are involved. Every
// value from the helper is written with textContent, never as markup.
//
// The other panels announce the PDF they hold with a "quelvar:pdf" event
// on the document ({blob, name}), and a re-sealed one with "quelvar:sealed".

import {HELPER_URL, outcome, quelvar} from './helper-client.js';
const $ = (id) => document.getElementById(id);

const CHANGES = {
  none: ['Después se agregaron datos que no cambian lo que se ve.', 'ok'],
  signatures: ['Después se agregaron otras firmas.', 'ok'],
  form_fields: ['Después se completaron campos del formulario.', 'warn'],
  annotations: ['Después se agregaron anotaciones o comentarios.', 'warn'],
  signature_fields_altered: ['Después se cambió o se ocultó el sello de una firma anterior.', 'error'],
  page_content: ['Después se cambió el contenido de las páginas: lo que se ve ya no es lo que se firmó.', 'error'],
};

const LOCKS = {
  1: 'Certificado: no admite ningún cambio.',
  2: 'Certificado: admite completar formularios y firmar.',
  3: 'Certificado: admite formularios, firmas y anotaciones.',
};

function setMessage(text, tone = 'info') {
  const el = $('verify-message');
  el.textContent = text;
  el.dataset.tone = tone;
}

// "2026-12-21T12:19:23+00:00" in the reader's own time, or the text itself.
function when(iso) {
  if (typeof iso !== 'string' || !iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString('es-AR', { dateStyle: 'short', timeStyle: 'medium' });
}

function cell(row, lines, tone) {
  const td = row.insertCell();
  for (const [i, line] of lines.filter(Boolean).entries()) {
    const p = document.createElement(i === 0 ? 'strong' : 'span');
    p.textContent = line;
    td.append(p);
  }
  if (tone) td.dataset.tone = tone;
  return td;
}

// The state of one signature in a sentence a person reads at a glance.
function stateOf(sig) {
  if (sig.integrity === 'altered') return [['Alterada', sig.detail || 'El documento cambió después de firmarse.'], 'error'];
  if (sig.integrity === 'unsupported')
    return [['No comprobable', sig.detail || 'La firma usa un algoritmo que no se pudo comprobar.'], 'warn'];
  if (sig.integrity !== 'ok') return [['No válida', sig.detail || 'La firma no se pudo comprobar.'], 'error'];
  if (sig.coverage !== 'revision') return [['Intacta', 'El documento no cambió desde esta firma.'], 'ok'];
  const [sentence, tone] = CHANGES[sig.changes_after] || ['Después se agregaron cambios.', 'warn'];
  if (tone === 'error') return [['Intacta, pero el documento cambió', sentence], tone];
  return [['Intacta', sentence], tone];
}

function lockOf(sig) {
  if (!sig.lock) return [['Sin bloqueo'], ''];
  const text = LOCKS[sig.lock.permission] || 'Certificado.';
  if (sig.lock.violated) return [[text, 'Y se modificó después: no respeta la certificación.'], 'error'];
  return [[text], 'ok'];
}

// The level the file carries for the signature, and what its embedded
// revocation data says once checked.
function levelOf(sig) {
  if (!sig.level) return [['—'], ''];
  const r = sig.revocation;
  if (!r || !Array.isArray(r.answers)) return [[sig.level], ''];
  const bad = r.answers.filter((a) => !a.valid);
  const revoked = r.answers.filter((a) => a.valid && a.status === 'revoked');
  if (bad.length) {
    return [[sig.level, `${bad.length === 1 ? 'Un dato' : `${bad.length} datos`} de revocación no válido${bad.length === 1 ? '' : 's'}: ${bad[0].detail}`], 'error'];
  }
  if (revoked.length) return [[sig.level, `Certificado revocado: ${revoked[0].certificate || '(sin nombre)'}.`], 'error'];
  if (r.unanswered.length) return [[sig.level, `Sin datos de revocación para ${r.unanswered.join(', ')}.`], 'warn'];
  return [[sig.level, `Datos de revocación comprobados (${r.answers.length}).`], 'ok'];
}

function render(report, name) {
  const body = $('verify-table').tBodies[0];
  body.replaceChildren();
  const sigs = Array.isArray(report.signatures) ? report.signatures : [];
  $('verify-table').hidden = sigs.length === 0;
  $('verify-trust').hidden = sigs.length === 0;
  if (sigs.length === 0) {
    setMessage(`«${name}» no tiene firmas.`, 'info');
    return;
  }
  const altered = sigs.filter((s) => s.integrity !== 'ok').length;
  // Intact signatures over a document whose pages changed later, or that
  // broke a certification, are no reason for a green headline.
  const changed = sigs.some((s) => CHANGES[s.changes_after]?.[1] === 'error' || (s.lock && s.lock.violated));
  const n = sigs.length;
  if (altered) {
    setMessage(`«${name}» tiene ${n} firma${n === 1 ? '' : 's'}; ${altered} no se puede${altered === 1 ? '' : 'n'} dar por buena${altered === 1 ? '' : 's'}.`, 'error');
  } else if (changed) {
    setMessage(`«${name}» tiene ${n === 1 ? '1 firma intacta' : `${n} firmas intactas`}, pero después de firmar se cambió el documento.`, 'error');
  } else {
    setMessage(`«${name}» tiene ${n} firma${n === 1 ? '' : 's'}, todas intactas.`, 'ok');
  }
  for (const sig of sigs) {
    const row = body.insertRow();
    const s = sig.signer || {};
    cell(row, [s.common_name || '(sin nombre)', s.cuit ? `CUIT ${s.cuit}` : '', s.issuer_cn ? `Emitido por ${s.issuer_cn}` : '']);
    cell(row, [when(sig.signing_time) || 'Sin fecha', sig.page ? `Página ${sig.page}` : '']);
    if (sig.timestamp) {
      const ok = sig.timestamp.imprint_ok === true && sig.timestamp.signature_ok === true;
      const why = sig.timestamp.imprint_ok !== true ? 'El sello de tiempo no corresponde a esta firma.' :
                                                      'El sello de tiempo no es válido: no se puede creer en su hora.';
      cell(
          row,
          [
            ok ? when(sig.timestamp.gen_time) : 'Hora no comprobada', sig.timestamp.tsa_cn || '',
            ok ? 'Sello de tiempo válido para esta firma.' : why
          ],
          ok ? 'ok' : 'error');
    } else {
      cell(row, ['Sin sello de tiempo', 'La hora la declara quien firmó.']);
    }
    const [state, tone] = stateOf(sig);
    cell(row, state, tone);
    const [lock, lockTone] = lockOf(sig);
    cell(row, lock, lockTone);
    const [level, levelTone] = levelOf(sig);
    cell(row, level, levelTone);
  }
}

let lastRequest = 0;

async function report(blob, name) {
  const mine = ++lastRequest;
  $('verify-panel').hidden = false;
  setMessage(`Leyendo las firmas de «${name}»…`);
  try {
    const result = await outcome(quelvar.verifyPdf(new File([blob], name, {type: 'application/pdf'})));
    if (result.kind === 'unreachable') throw new Error('unreachable');
    const data = result.kind === 'json' ? result.data : null;
    if (mine !== lastRequest) return; // a newer document replaced this one
    if (data && data.ok === true) return render(data, name);
    $('verify-table').hidden = true;
    $('verify-trust').hidden = true;
    setMessage(
        data && typeof data.error === 'string' ? data.error :
                                                 `El helper respondió con un error inesperado (HTTP ${result.status}).`,
        'error');
  } catch {
    if (mine !== lastRequest) return;
    $('verify-table').hidden = true;
    setMessage(`No se pudo contactar al helper en ${HELPER_URL}.`, 'error');
  }
}

async function isPdf(blob) {
  const head = new Uint8Array(await blob.slice(0, 5).arrayBuffer());
  return String.fromCharCode(...head) === '%PDF-';
}

function start() {
  $('signpdf-file').addEventListener('change', () => {
    const file = $('signpdf-file').files[0];
    if (file) report(file, file.name);
  });
  // After each signing and after "Descifrar": the panels announce the PDF
  // they now hold.
  document.addEventListener('quelvar:pdf', async (event) => {
    const { blob, name } = event.detail || {};
    if (blob instanceof Blob && (await isPdf(blob))) report(blob, name || 'documento.pdf');
  });
  // After "Abrir, firmar y volver a cifrar": the PDF is sealed again.
  document.addEventListener('quelvar:sealed', (event) => {
    const name = (event.detail && event.detail.name) || 'cofirmado.encbox';
    ++lastRequest;
    $('verify-panel').hidden = false;
    $('verify-table').hidden = true;
    $('verify-trust').hidden = true;
    setMessage(`El documento cofirmado quedó cifrado en «${name}». Para ver sus firmas, abrilo con «Descifrar»: la tabla aparece acá.`, 'info');
  });
}

start();
