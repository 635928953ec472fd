// Types of quelvar-client. The replies follow docs/openapi.yaml of the helper.

export declare const DEFAULT_HELPER_URL: 'http://127.0.0.1:5099';

/** The helper's failure vocabulary: what a failure asks the page to do. */
export type Reason =
  | 'pin_incorrect'
  | 'pin_final_try'
  | 'pin_locked'
  | 'pin_expired'
  | 'pin_invalid'
  | 'token_absent'
  | 'token_removed'
  | 'token_error'
  | 'driver_not_found'
  | 'token_not_supported'
  | 'cert_not_found'
  | 'cert_expired'
  | 'cert_not_yet_valid'
  | 'key_mismatch'
  | 'pdf_encrypted'
  | 'pdf_certified'
  | 'pdf_damaged'
  | 'page_out_of_range'
  | 'appearance_invalid'
  | 'tsa_failed'
  | 'not_recipient'
  | 'container_invalid'
  | 'recipient_unsupported'
  | 'bad_request'
  | 'too_large'
  | 'rate_limited'
  | 'origin_refused'
  | 'host_refused'
  | 'component_missing'
  | 'internal';

export declare const REASONS: readonly Reason[];

/** What the client adds: no readable answer came back, or one the helper does not give. */
export type ClientReason = 'unreachable' | 'unexpected';

export type ReachState = 'ok' | 'prompt' | 'blocked' | 'refused' | 'down';

/** A failure reply as the helper sends it. */
export interface FailureReply {
  ok: false;
  error: string;
  reason: Reason;
  error_code?: string;
  _debug?: string;
  /** The missing-driver variants. */
  token_detected?: string | null;
  help_message?: string;
  download_url?: string | null;
  options?: { name: string; url: string }[];
  /** `/sign-pdf-batch`: documents signed before a token failure stopped the batch. */
  signed?: number;
  [member: string]: unknown;
}

export declare class QuelvarError extends Error {
  name: 'QuelvarError';
  reason: Reason | ClientReason;
  /** The HTTP status, 0 when no answer could be read. */
  status: number;
  /** The helper's Spanish sentence for the user, when it gave one. */
  error: string | null;
  /** The helper's whole reply, when it was JSON. */
  reply: FailureReply | null;
}

export type PinState = 'ok' | 'count_low' | 'final_try' | 'locked';

export interface StatusReply {
  ok: true;
  version: string;
  pkcs11_ok: boolean;
  crypto_ok: boolean;
  pdfsign_ok: boolean;
  dll_found: string | null;
  sac_installed: boolean;
  sac_download_url: string | null;
  driver_installed: boolean;
  active_provider: string | null;
  supported_tokens: string[];
  token_present: boolean | null;
  service: 'quelvar-helper';
}

export interface Cert {
  slot_id: number;
  token_label: string | null;
  token_serial?: string | null;
  cka_id_hex: string | null;
  cert_label: string | null;
  common_name: string | null;
  issuer_cn: string | null;
  cuit: string | null;
  email: string | null;
  serial_number: string | null;
  /** SHA-256 of the certificate's DER, 64 lower-case hexadecimal digits. */
  fingerprint: string;
  cert_der_b64: string;
  valid_from: string | null;
  valid_to: string | null;
  expired: boolean;
  not_yet_valid: boolean;
  expiring_soon: boolean;
  days_remaining: number | null;
  can_sign: boolean;
  /** "RSA-2048", "EC-P256", "EC-P384", "EC-P521", … */
  key_type: string;
  pin_state?: PinState;
  pin_count_low?: boolean;
  pin_final_try?: boolean;
  pin_locked?: boolean;
}

export interface Slot {
  slot_id: number;
  label: string | null;
  serial: string | null;
  has_cert: boolean;
  certs: Cert[];
  cert_der_b64?: string | null;
  common_name?: string | null;
  fingerprint?: string | null;
  pin_state: PinState;
  pin_count_low: boolean;
  pin_final_try: boolean;
  pin_locked: boolean;
}

export interface SlotsReply {
  ok: true;
  slots: Slot[];
  dll?: string | null;
  provider?: string | null;
  slots_diag?: unknown[];
}

export interface CertsReply {
  ok: true;
  certs: Cert[];
  provider?: string | null;
  _diag?: Record<string, unknown>;
}

export interface ChallengeReply {
  ok: true;
  signature_b64: string;
  cert_der_b64: string;
  token_serial: string | null;
  token_label: string | null;
  alg: 'RS256' | 'ES256' | 'ES384' | 'ES512';
}

export type StampStyle = 'DEFAULT' | 'COMPACT' | 'FULL' | 'LOGO';

export interface Appearance {
  default_style?: StampStyle;
  reason?: string;
  location?: string;
  signer_name?: string;
  show_date?: boolean;
  /** LOGO: the image as Base64 or a data URL (PNG or JPEG). */
  image_base64?: string;
  /** A position of your own: page (from 1) and points from the visible box's lower-left corner. */
  page?: number;
  x?: number;
  y?: number;
  w?: number;
  h?: number;
}

/** PAdES level: B-B (no time-stamp), B-T, B-LT (revocation data), B-LTA (document time-stamp). */
export type SignatureLevel = 'B-B' | 'B-T' | 'B-LT' | 'B-LTA';
/** Why a signing stayed below the level asked for (X-Quelvar-Level-Reason, a batch entry's level_reason). */
export type LevelReason = 'no_timestamp' | 'revocation_unavailable' | 'chain_incomplete' | 'document_timestamp_failed';

export interface SigningOptions {
  pin: string;
  certFingerprint?: string;
  /** Absent or empty: the helper's default service; only blanks: no time-stamp. */
  tsaUrl?: string;
  level?: SignatureLevel;
}

export interface Download {
  blob: Blob;
  /** From Content-Disposition, else the helper's usual name. */
  name: string;
  headers: Headers;
}

export interface BatchDocument {
  file: string;
  ok: boolean;
  name?: string;
  /** "invisible" when no page had room for the stamp. */
  stamp?: 'visible' | 'invisible';
  /** With a level asked for: the level this document reached, and why it stayed below. */
  level?: SignatureLevel;
  level_reason?: LevelReason;
  error?: string;
  reason?: Reason;
  _debug?: string;
}

/** resultado.json, the first entry of the batch's ZIP. */
export interface BatchResult {
  ok: true;
  signed: number;
  failed: number;
  documents: BatchDocument[];
}

export interface SignerInfo {
  common_name: string | null;
  cuit: string | null;
  email: string | null;
  issuer_cn: string | null;
  serial_number: string | null;
  valid_from: string | null;
  valid_to: string | null;
  fingerprint: string | null;
  cert_der_b64: string | null;
}

export interface SignatureTimestamp {
  gen_time: string | null;
  tsa_cn: string | null;
  imprint_ok: boolean;
  signature_ok?: boolean;
}

export interface SignatureEntry {
  field: string | null;
  page: number | null;
  rect: number[] | null;
  sub_filter: string | null;
  byte_range: number[] | null;
  signer: SignerInfo | null;
  signing_time: string | null;
  timestamp: SignatureTimestamp | null;
  /** ok: checked (digest, signature, ESS attribute, time-stamp); unsupported: an algorithm the helper cannot verify. */
  integrity: 'ok' | 'altered' | 'invalid' | 'unsupported';
  detail: string | null;
  coverage: 'whole' | 'revision' | null;
  /** The most a later update changed, from least to most. */
  changes_after: 'none' | 'signatures' | 'form_fields' | 'annotations' | 'signature_fields_altered' | 'page_content' | null;
  lock: { permission: 1 | 2 | 3; violated: boolean } | null;
  trust: 'not_checked';
  /** The PAdES level the file carries for the signature; null when it does not verify, and for document time-stamps. */
  level: SignatureLevel|null;
  /** The OCSP answers and CRLs the file carries for the signature, each checked; null when there are none. */
  revocation: Revocation | null;
  [member: string]: unknown;
}

export interface EmbeddedAnswer {
  type: 'ocsp' | 'crl';
  /** Common name of the certificate it speaks of; null for none of the signature's. */
  certificate: string | null;
  status: 'good' | 'revoked' | 'unknown' | null;
  revoked_at: string | null;
  this_update: string | null;
  next_update: string | null;
  /** About a certificate of the signature's chains, signed by that chain, made after the signing time. */
  valid: boolean;
  detail: string | null;
}

export interface Revocation {
  /** The DSS has a /VRI entry for the signature. */
  vri: boolean;
  answers: EmbeddedAnswer[];
  /** The chains' certificates (roots aside) without a valid answer. */
  unanswered: string[];
}

export interface VerifyReply {
  ok: true;
  revisions: number;
  signatures: SignatureEntry[];
}

export interface Recipient {
  cert_der_b64: string;
  common_name?: string;
  fingerprint?: string;
}

export declare function filenameFromContentDisposition(header: string | null | undefined): string | null;

export interface ClientOptions {
  /** Default http://127.0.0.1:5099. */
  helperUrl?: string;
  /** A fetch of your own (tests, Node.js). */
  fetch?: typeof fetch;
}

export declare class QuelvarClient {
  constructor(options?: ClientOptions);
  readonly helperUrl: string;
  reach(): Promise<ReachState>;
  localNetworkPermission(): Promise<'granted' | 'denied' | 'prompt' | null>;
  status(): Promise<StatusReply>;
  slots(): Promise<SlotsReply>;
  certs(): Promise<CertsReply>;
  signChallenge(options: { nonce: string; pin: string; certFingerprint?: string }): Promise<ChallengeReply>;
  signPdf(options: SigningOptions & { file: Blob; appearance?: Appearance | string; lockDocument?: boolean }): Promise<Download>;
  signPdfBatch(
    options: SigningOptions & { files: Blob[]; appearance?: Appearance | string; lockDocument?: boolean },
  ): Promise<Download>;
  verifyPdf(file: Blob): Promise<VerifyReply>;
  timestampPdf(options: { file: Blob; tsaUrl: string }): Promise<Download>;
  encrypt(options: { file: Blob; recipients: Recipient[]; originalName?: string }): Promise<Download>;
  decrypt(options: { file: Blob; pin: string }): Promise<Download>;
  signAndEncrypt(
    options: SigningOptions & { file: Blob; recipients: Recipient[]; appearance?: Appearance | string; originalName?: string },
  ): Promise<Download>;
  decryptSignEncrypt(
    options: SigningOptions & {
      file: Blob;
      /** The complete list of the new container, the original recipients included. */
      recipients: Recipient[];
      appearance?: Appearance | string;
      lockDocument?: boolean;
    },
  ): Promise<Download>;
}

export declare function createClient(options?: ClientOptions): QuelvarClient;
