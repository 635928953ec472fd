// quelvar-client: a web page's calls to the Quelvar helper, the local service
// on the user's PC that uses their signature token. No dependencies; works
// in any browser with fetch, FormData and Blob (and in Node.js 18+ with an
// injected `fetch` for tests).
//
// Every call resolves to the helper's answer or rejects with a QuelvarError
// whose `reason` is the helper's word for what happened (see REASONS), or
// 'unreachable' when no readable answer came back (call reach() then) and
// 'unexpected' when the answer was not one the helper gives.

export const DEFAULT_HELPER_URL = 'http://127.0.0.1:5099';

// The helper's failure vocabulary (docs/openapi.yaml, components.schemas.Reason).
export const REASONS = Object.freeze([
  'pin_incorrect',
  'pin_final_try',
  'pin_locked',
  'pin_expired',
  'pin_invalid',
  'token_absent',
  'token_removed',
  'token_error',
  'driver_not_found',
  'token_not_supported',
  'cert_not_found',
  'cert_expired',
  'cert_not_yet_valid',
  'key_mismatch',
  'pdf_encrypted',
  'pdf_certified',
  'pdf_damaged',
  'page_out_of_range',
  'appearance_invalid',
  'tsa_failed',
  'not_recipient',
  'container_invalid',
  'recipient_unsupported',
  'bad_request',
  'too_large',
  'rate_limited',
  'origin_refused',
  'host_refused',
  'component_missing',
  'internal',
]);

const KNOWN_REASONS = new Set(REASONS);

export class QuelvarError extends Error {
  constructor(message, {reason, status = 0, error = null, reply = null, cause} = {}) {
    super(message, cause === undefined ? undefined : {cause});
    this.name = 'QuelvarError';
    this.reason = reason;
    this.status = status;
    this.error = error;
    this.reply = reply;
  }
}

const UNREACHABLE_TEXT =
    'No se pudo contactar a Quelvar en tu PC. Verificá que esté abierto y que este sitio esté entre sus orígenes autorizados.';

// The download name of a Content-Disposition header: filename* (RFC 5987,
// UTF-8) first, then the plain filename; null when there is none.
export function filenameFromContentDisposition(header) {
  if (typeof header !== 'string' || header === '') return null;
  const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header);
  if (star) {
    try {
      const charset = star[1].trim().toLowerCase();
      const value = star[2].trim();
      if (charset === 'utf-8' || charset === '') return decodeURIComponent(value);
    } catch {
      // malformed percent-encoding: fall back to the plain name
    }
  }
  const quoted = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(header);
  if (quoted) return quoted[1].replace(/\\(.)/g, '$1');
  const bare = /filename\s*=\s*([^;\s]+)/i.exec(header);
  return bare ? bare[1] : null;
}

function isLoopbackPage() {
  const host = globalThis.location?.hostname;
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]' || host === '::1';
}

export class QuelvarClient {
  constructor({helperUrl = DEFAULT_HELPER_URL, fetch: fetchImpl} = {}) {
    this.helperUrl = helperUrl.replace(/\/+$/, '');
    this._fetch = fetchImpl ?? ((...args) => globalThis.fetch(...args));
  }

  // ---- reach -------------------------------------------------------------------

  // Whether the page can talk to the helper:
  //   'ok'       it answers this page;
  //   'prompt'   the browser is still to ask the user (or the user let its
  //              question pass) for access to this computer: nothing reached
  //              the helper; ask the user to accept the browser's question;
  //   'blocked'  the browser does not permit this site to reach the PC;
  //   'refused'  the helper runs but does not serve this site's origin;
  //   'down'     nothing answers: the helper is not running.
  async reach() {
    const probe = `${this.helperUrl}/status`;
    try {
      await this._fetch(probe, {mode: 'cors', credentials: 'omit', cache: 'no-store'});
      return 'ok';
    } catch {
      // not readable: one of the states below
    }
    const permission = await this.localNetworkPermission();
    if (permission === 'denied') return 'blocked';
    try {
      await this._fetch(probe, {mode: 'no-cors', credentials: 'omit', cache: 'no-store'});
      return 'refused';
    } catch {
      // A page of the user's own machine needs no permission (it reads
      // "prompt" all the same): there nothing answering means not running.
      return permission === 'prompt' && !isLoopbackPage() ? 'prompt' : 'down';
    }
  }

  // The browser's permission for the user's own machine: 'granted',
  // 'denied', 'prompt', or null where the browser knows no such permission.
  async localNetworkPermission() {
    const permissions = globalThis.navigator?.permissions;
    if (!permissions?.query) return null;
    for (const name of ['loopback-network', 'local-network-access']) {
      try {
        return (await permissions.query({name})).state;
      } catch {
        // this browser does not know the name
      }
    }
    return null;
  }

  // ---- helper and token --------------------------------------------------------

  status() {
    return this._json('GET', '/status');
  }

  slots() {
    return this._json('GET', '/slots');
  }

  certs() {
    return this._json('GET', '/certs');
  }

  signChallenge({nonce, pin, certFingerprint} = {}) {
    const body = {nonce, pin};
    if (certFingerprint) body.cert_fingerprint = certFingerprint;
    return this._json('POST', '/sign-challenge', {json: body});
  }

  // ---- PDF ---------------------------------------------------------------------

  signPdf({file, pin, certFingerprint, appearance, tsaUrl, lockDocument, level} = {}) {
    const form = new FormData();
    appendFile(form, 'file', file);
    appendSigning(form, {pin, certFingerprint, tsaUrl, level});
    if (appearance !== undefined) form.append('appearance', jsonText(appearance));
    if (lockDocument) form.append('lock_document', '1');
    return this._download('/sign-pdf', form, 'firmado.pdf');
  }

  signPdfBatch({files, pin, certFingerprint, appearance, tsaUrl, lockDocument, level} = {}) {
    const form = new FormData();
    for (const file of files ?? []) appendFile(form, 'file', file);
    appendSigning(form, {pin, certFingerprint, tsaUrl, level});
    if (appearance !== undefined) form.append('appearance', jsonText(appearance));
    if (lockDocument) form.append('lock_document', '1');
    return this._download('/sign-pdf-batch', form, 'firmados.zip');
  }

  verifyPdf(file) {
    const form = new FormData();
    appendFile(form, 'file', file);
    return this._json('POST', '/verify-pdf', {form});
  }

  // A new document time-stamp and the last time-stamp's validation data for a
  // signed PDF (no token, no PIN); `headers` carry X-Quelvar-Level.
  timestampPdf({file, tsaUrl} = {}) {
    const form = new FormData();
    appendFile(form, 'file', file);
    if (tsaUrl !== undefined) form.append('tsa_url', tsaUrl);
    return this._download('/timestamp-pdf', form, 'firmado.pdf');
  }

  // ---- sealed containers -------------------------------------------------------

  encrypt({file, recipients, originalName} = {}) {
    const form = new FormData();
    appendFile(form, 'file', file);
    form.append('recipients_json', JSON.stringify(recipients ?? []));
    const name = originalName ?? file?.name;
    if (name) form.append('original_name', name);
    return this._download('/encrypt', form, `${name || 'archivo'}.encbox`);
  }

  decrypt({file, pin} = {}) {
    const form = new FormData();
    appendFile(form, 'file', file);
    if (pin !== undefined) form.append('pin', pin);
    return this._download('/decrypt', form, 'descifrado');
  }

  signAndEncrypt({file, pin, recipients, certFingerprint, appearance, tsaUrl, originalName, level} = {}) {
    const form = new FormData();
    appendFile(form, 'file', file);
    appendSigning(form, {pin, certFingerprint, tsaUrl, level});
    form.append('recipients_json', JSON.stringify(recipients ?? []));
    if (appearance !== undefined) form.append('appearance_json', jsonText(appearance));
    const name = originalName ?? file?.name;
    if (name) form.append('original_name', name);
    return this._download('/sign-and-encrypt', form, `${name || 'documento'}.signed.encbox`);
  }

  // `recipients` is the complete list of the new container: nobody of the
  // old one is carried over. An empty list is refused here, before the PIN
  // is spent.
  decryptSignEncrypt({file, pin, recipients, certFingerprint, appearance, tsaUrl, lockDocument, level} = {}) {
    if (!Array.isArray(recipients) || recipients.length === 0) {
      return Promise.reject(
          new QuelvarError('Elegí los destinatarios del documento cofirmado antes de firmar.', {
            reason: 'bad_request',
            error: 'Elegí los destinatarios del documento cofirmado antes de firmar.',
          }),
      );
    }
    const form = new FormData();
    appendFile(form, 'file', file);
    appendSigning(form, {pin, certFingerprint, tsaUrl, level});
    form.append('extra_recipients_json', JSON.stringify(recipients));
    if (appearance !== undefined) form.append('appearance_json', jsonText(appearance));
    if (lockDocument) form.append('lock_document', '1');
    return this._download('/decrypt-sign-encrypt', form, 'cofirmado.encbox');
  }

  // ---- the one way every call goes ---------------------------------------------

  async _send(method, path, {json, form} = {}) {
    const init = {method, mode: 'cors', credentials: 'omit', cache: 'no-store'};
    if (json !== undefined) {
      init.headers = {'Content-Type': 'application/json'};
      init.body = JSON.stringify(json);
    } else if (form !== undefined) {
      init.body = form;
    }
    try {
      return await this._fetch(this.helperUrl + path, init);
    } catch (cause) {
      throw new QuelvarError(UNREACHABLE_TEXT, {reason: 'unreachable', error: UNREACHABLE_TEXT, cause});
    }
  }

  async _json(method, path, options) {
    const res = await this._send(method, path, options);
    const reply = await readJson(res);
    if (reply === undefined) throw unexpected(res);
    if (!res.ok || reply.ok !== true) throw failure(res, reply);
    return reply;
  }

  async _download(path, form, fallbackName) {
    const res = await this._send('POST', path, {form});
    const type = res.headers.get('Content-Type') ?? '';
    if (res.ok && !type.startsWith('application/json')) {
      const name = filenameFromContentDisposition(res.headers.get('Content-Disposition')) ?? fallbackName;
      return {blob: await res.blob(), name, headers: res.headers};
    }
    const reply = await readJson(res);
    if (reply === undefined) throw unexpected(res);
    throw failure(res, reply);
  }
}

export function createClient(options) {
  return new QuelvarClient(options);
}

function appendFile(form, field, file) {
  if (file === undefined || file === null) return;
  if (typeof file.name === 'string' && file.name !== '') form.append(field, file, file.name);
  else form.append(field, file, field);
}

function appendSigning(form, {pin, certFingerprint, tsaUrl, level}) {
  if (pin !== undefined) form.append('pin', pin);
  if (certFingerprint) form.append('cert_fingerprint', certFingerprint);
  if (tsaUrl !== undefined) form.append('tsa_url', tsaUrl);
  if (level !== undefined) form.append('level', level);
}

function jsonText(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

async function readJson(res) {
  try {
    const value = await res.json();
    return value !== null && typeof value === 'object' ? value : undefined;
  } catch {
    return undefined;
  }
}

function failure(res, reply) {
  const error = typeof reply.error === 'string' && reply.error !== '' ? reply.error : null;
  const reason = KNOWN_REASONS.has(reply.reason) ? reply.reason : reply.ok === true ? 'unexpected' : 'internal';
  return new QuelvarError(error ?? `El helper respondió con un error (HTTP ${res.status}).`, {
    reason,
    status: res.status,
    error,
    reply,
  });
}

function unexpected(res) {
  const text = `El helper respondió algo inesperado (HTTP ${res.status}).`;
  return new QuelvarError(text, {reason: 'unexpected', status: res.status, error: null, reply: null});
}
