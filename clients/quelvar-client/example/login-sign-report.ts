// An integrator's page code with the client: log in with the token, sign a
// PDF, show its signatures. Checked by `tsc --noEmit` in CI.
import {createClient, QuelvarError, type Reason, type VerifyReply} from '../index.js';

const quelvar = createClient();

async function postJson<T>(path: string, body: unknown): Promise<T> {
  const res =
      await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  return (await res.json()) as T;
}

function explain(e: unknown): string {
  if (!(e instanceof QuelvarError)) throw e;
  const reason: Reason|'unreachable'|'unexpected' = e.reason;
  if (reason === 'pin_incorrect') return `${e.error} Revisá el PIN.`;
  return e.error ?? e.message;
}

export async function login(pin: string): Promise<string> {
  const reach = await quelvar.reach();
  if (reach !== 'ok') return `Quelvar no responde (${reach}).`;
  const {certs} = await quelvar.certs();
  const usable = certs.find((c) => c.can_sign && !c.expired && !c.not_yet_valid);
  const {nonce} = await postJson<{nonce: string}>('/api/challenge', {});
  try {
    const signed = await quelvar.signChallenge({nonce, pin, certFingerprint: usable?.fingerprint});
    const verdict =
        await postJson<{ok: boolean; common_name?: string; error?: string}>('/api/login', {nonce, ...signed});
    return verdict.ok ? `Hola, ${verdict.common_name}` : `Ingreso rechazado: ${verdict.error}`;
  } catch (e) {
    return explain(e);
  }
}

export async function signAndReport(
    file: File, pin: string): Promise<{pdf?: Blob; report?: VerifyReply; message: string}> {
  try {
    const signed = await quelvar.signPdf({file, pin, appearance: {default_style: 'COMPACT', reason: 'Conformidad'}});
    const report = await quelvar.verifyPdf(signed.blob);
    const last = report.signatures[report.signatures.length - 1];
    return {pdf: signed.blob, report, message: `${signed.name}: firmado por ${last?.signer?.common_name ?? '?'}`};
  } catch (e) {
    return {message: explain(e)};
  }
}
