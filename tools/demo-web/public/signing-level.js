// Demo web application: «Nivel de firma» in every signing form (every
// select with the class signing-level), and what the helper says of the level
// a signature reached (X-Quelvar-Level, X-Quelvar-Level-Reason, or a batch
// entry's level and level_reason).

const LEVELS = [
  ['', 'Como hasta ahora (B-T con sello de tiempo)'],
  ['B-B', 'B-B: solo la firma, sin sello de tiempo'],
  ['B-T', 'B-T: firma con sello de tiempo'],
  ['B-LT', 'B-LT: y los datos de validación (verificable a largo plazo)'],
  ['B-LTA', 'B-LTA: y un sello de tiempo del documento (archivo)'],
];

const REASONS = {
  no_timestamp: 'no hay servicio de sello de tiempo',
  revocation_unavailable: 'no se pudieron obtener los datos de revocación de algún certificado',
  chain_incomplete: 'no se encontró la cadena de algún certificado hasta su raíz',
  document_timestamp_failed: 'falló el sello de tiempo del documento',
};

// The level the form `prefix` asks for ('' for none).
export function levelOf(prefix) {
  return document.getElementById(`${prefix}-level`)?.value || '';
}

// A sentence for the level reached, '' when none was asked for.
export function levelSentence(level, reason) {
  if (!level) return '';
  const why = reason ? ` (se quedó ahí: ${REASONS[reason] || reason})` : '';
  return ` Nivel alcanzado: ${level}${why}.`;
}

// The same from a download's answer headers.
export function levelFromHeaders(headers) {
  if (!headers || typeof headers.get !== 'function') return '';
  return levelSentence(headers.get('X-Quelvar-Level'), headers.get('X-Quelvar-Level-Reason'));
}

for (const select of document.querySelectorAll('select.signing-level')) {
  if (select.options.length) continue;
  for (const [value, text] of LEVELS) select.append(new Option(text, value));
}
