#include "helper/pdfsign/engine.hpp"

#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "helper/common/availability.hpp"
#include "helper/common/log_line.hpp"
#include "helper/http/config.hpp"
#include "platform/environment.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/pdfsign/pdf/ltv.hpp"
#include "helper/pdfsign/pkcs11_signer.hpp"
#include "helper/token/discovery.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "helper/token/pkcs11.hpp"
#include "helper/token/token_session.hpp"

namespace quelvar::pdfsign {

using token::UserMessageError;

namespace {

std::string first_ten(const std::string& s) { return s.substr(0, 10); }

std::string diag_text(const token::inventory& inv) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : inv.slots_diag) list.push_back(d);
  return list.dump();
}

bool says_already_initialized(const std::exception& e) {
  std::string t = token::lowered(e.what());
  for (char& c : t)
    if (c == '_') c = ' ';
  return t.find("already initialized") != std::string::npos;
}

// The session the signing logs in on; the PIN flags are read again once the
// login lock is held (a signing sent at the same time may have spent a try
// since the safeguard of _sign_pdf_bytes).
std::unique_ptr<token::TokenSession> open_and_login(const std::string& dll, CK_SLOT_ID slot, const std::string& pin) {
  auto s = std::make_unique<token::TokenSession>(dll, slot);
  s->login(pin);
  return s;
}

// The session on the slot where the inventory found the certificate (the
// slot whose PIN flags the safeguard read), with the user logged in.
std::unique_ptr<token::TokenSession> _open_session(const std::string& dll, CK_SLOT_ID slot, const std::string& label,
                                                   const std::string& pin) {
  common::TraceStep step("_open_session");
  common::log_line("[sign] Sesión en el slot " + std::to_string(slot) + " (token '" + label + "')");
  try {
    return open_and_login(dll, slot, pin);
  } catch (const std::exception& e) {
    if (!says_already_initialized(e)) throw;
  }
  // The failed attempt's reference to the module is gone: the registry
  // finalises and unloads it when no other request holds it.
  common::log_line("[sign] biblioteca ya inicializada; finalizo y reintento");
  return open_and_login(dll, slot, pin);
}

std::unique_ptr<pdf::Pkcs11Signer> try_signer(token::TokenSession& s, const pdf::ObjectSelector& select,
                                              const std::optional<std::string>& cert, std::string* error) {
  try {
    return std::make_unique<pdf::Pkcs11Signer>(s, select, cert);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
}

std::unique_ptr<pdf::Pkcs11Signer> set_up_signer(token::TokenSession& s, const std::optional<token::Bytes>& id,
                                                 const std::string& cert_label, const std::string& cert_der) {
  common::TraceStep step("preparación del firmador");
  std::unique_ptr<pdf::Pkcs11Signer> signer;
  if (id) signer = try_signer(s, {id, std::nullopt}, cert_der, nullptr);
  if (!signer && !cert_label.empty()) signer = try_signer(s, {std::nullopt, cert_label}, cert_der, nullptr);
  std::string error3;
  if (!signer) signer = try_signer(s, {}, cert_der, &error3);
  if (!signer) signer = try_signer(s, {}, std::nullopt, nullptr);
  if (!signer)
    throw UserMessageError(
        "No pude inicializar el firmador. Tu token tiene múltiples certificados y ninguna estrategia funcionó. "
        "Último error: " +
        error3);
  return signer;
}

std::string parsed_certificate(const token::Bytes& bytes) {
  common::TraceStep step("lectura del certificado");
  std::string der(bytes.begin(), bytes.end());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) throw UserMessageError("El certificado del token no se pudo leer (X.509 DER inválido)");
  X509_free(x);
  return der;
}

long long millis_since_epoch() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Opens the document, waiting for a turn of the PDF-signing layer when it
// has as many open as it takes at once.
std::unique_ptr<pdf::Document> open_document(std::string_view pdf_bytes) {
  return pdf::Document::open(pdf_bytes, [](int open_now) {
    common::log_line("[sign] Ya hay " + std::to_string(open_now) + " PDF abiertos; espero turno para abrir este");
  });
}

void sign_with_fallback(std::string_view pdf_bytes, std::unique_ptr<pdf::Document>& doc,
                        const pdf::SignatureMeta& meta, pdf::Signer& signer, const pdf::TsaClient* tsa,
                        const std::optional<pdf::StampStyle>& style, const pdf::FieldSpec& field,
                        pdf::SignedPdf& out) {
  common::TraceStep step("firma del documento");
  out.update.clear();
  if (!style) {
    pdf::sign_document(*doc, meta, signer, tsa, nullptr, field, out);
    return;
  }
  try {
    pdf::sign_document(*doc, meta, signer, tsa, &*style, field, out);
    return;
  } catch (const pdf::StampRejected& e) {
    common::log_line(std::string("[helper] La firma con stamp_style rechazó sus argumentos (") + e.what() +
                     "); sigo con la firma sin texto");
  } catch (const std::exception& e) {
    common::log_line("[helper] Error con stamp_style (" + failure_kind(e) + ": " + e.what() + "), fallback");
  }
  // A fresh view of the document, so that nothing of the failed attempt
  // reaches the revision that is written.
  out.update.clear();
  doc.reset();  // its turn goes back before this signing takes another
  doc = open_document(pdf_bytes);
  pdf::sign_document(*doc, meta, signer, tsa, nullptr, field, out);
}

}  // namespace

std::pair<CK_SLOT_ID, token::cert_info> _resolve_signing_cert(const std::optional<std::string>& cert_fingerprint,
                                                              std::vector<std::string>* token_certs) {
  common::TraceStep step("_resolve_signing_cert");
  const token::inventory inv = token::list_slots_with_tokens();
  if (!inv.ok) throw UserMessageError(inv.reason, inv.error());
  if (token_certs)
    for (const auto& s : inv.slots)
      for (const auto& c : s.certs) token_certs->emplace_back(c.cert_der.begin(), c.cert_der.end());

  std::vector<std::pair<CK_SLOT_ID, const token::cert_info*>> pairs;
  for (const auto& s : inv.slots)
    for (const auto& c : s.certs) pairs.emplace_back(s.slot_id, &c);
  if (pairs.empty())
    throw UserMessageError(Reason::cert_not_found, "No se pudo leer el certificado del token para firmar. Driver: " +
                                                       inv.provider.value_or("?") + ". Diagnóstico: " + diag_text(inv));

  if (cert_fingerprint && !cert_fingerprint->empty()) {
    for (const auto& [slot, c] : pairs) {
      if (!token::fp_matches(c->fingerprint, *cert_fingerprint)) continue;
      if (c->expired)
        throw UserMessageError(Reason::cert_expired, "El certificado '" + c->common_name +
                                                         "' está VENCIDO (venció el " + first_ten(c->valid_to) +
                                                         "). No se puede firmar con un cert vencido.");
      if (c->not_yet_valid)
        throw UserMessageError(
            Reason::cert_not_yet_valid,
            "El certificado '" + c->common_name + "' aún no es válido (empieza el " + first_ten(c->valid_from) + ").");
      if (!c->can_sign)
        common::log_line("[sign] aviso: cert '" + c->common_name +
                         "' con can_sign=False, intentamos firmar igual (el token validará).");
      return {slot, *c};
    }
    throw UserMessageError(Reason::cert_not_found, CERT_NOT_FOUND_MESSAGE);
  }
  // A certificate whose key usage allows signatures comes first: validators
  // flag a signature made with an encryption-only one. Only when no valid
  // certificate allows them is the first valid one taken.
  for (const auto& [slot, c] : pairs)
    if (!c->expired && !c->not_yet_valid && c->can_sign) return {slot, *c};
  for (const auto& [slot, c] : pairs)
    if (!c->expired && !c->not_yet_valid) return {slot, *c};
  throw UserMessageError(Reason::cert_not_found, NO_VALID_CERT_MESSAGE);
}

struct SigningRun::State {
  token::cert_info cert;
  std::unique_ptr<token::TokenSession> session;  // declared before the signer: outlives it
  std::unique_ptr<pdf::Pkcs11Signer> signer;
  std::optional<pdf::TsaClient> tsa;
  long long last_field_millis = 0;
  std::string level;
  std::vector<std::string> token_certs;
  pdf::FetchCache fetched;  // the validation data fetched for this run's documents
};

// Where the validation data's chains come from: `certs` (the token's), the
// configured CA bundle and the certificates' own addresses, under the
// time-stamp URL's rule for local addresses.
pdf::LtvSources ltv_sources(std::vector<std::string> certs) {
  pdf::LtvSources sources;
  sources.certs_der = std::move(certs);
  sources.allow_loopback = loopback_tsa_allowed();
  sources.own_port = http::PORT;
  if (auto bundle = platform::environment_variable(CA_BUNDLE_SETTING); bundle && !bundle->empty()) {
    std::vector<std::string> more = pdf::read_pem_bundle(*bundle);
    if (more.empty())
      common::log_line("[sign] " + std::string(CA_BUNDLE_SETTING) + ": no pude leer certificados de " + *bundle);
    sources.certs_der.insert(sources.certs_der.end(), more.begin(), more.end());
  }
  return sources;
}

bool known_level(std::string_view level) {
  return level.empty() || level == "B-B" || level == "B-T" || level == "B-LT" || level == "B-LTA";
}

SigningRun::SigningRun(const sign_pdf_args& args) : state_(std::make_unique<State>()) {
  // 1-5: everything that can refuse without spending a PIN try.
  if (!common::PDFSIGN_OK())
    throw UserMessageError(Reason::component_missing, std::string(common::PDFSIGN_LAYER_NAME) + " no instalado");

  const token::DllChoice choice = token::find_dll_with_token(false);
  if (!choice.dll || !token::_dll_has_token(*choice.dll))
    throw UserMessageError(Reason::token_absent, TOKEN_ABSENT_MESSAGE);
  const std::string& dll = *choice.dll;

  if (!known_level(args.level)) throw pdf::PdfError("unknown signature level " + args.level);
  state_->level = args.level;
  auto [cert_slot, cert] = _resolve_signing_cert(args.cert_fingerprint, &state_->token_certs);
  const CK_SLOT_ID pin_slot = args.slot_id.value_or(cert_slot);

  {
    common::TraceStep safeguard("control del PIN");
    std::optional<std::string> status;
    try {
      token::Module module = token::Module::load(dll);
      status = token::check_pin_status(module, pin_slot);
      token::detail::quietly([&] { module.release(); });
    } catch (...) {
      status.reset();  // module not loadable: the safeguard is skipped
    }
    if (token::is_pin_refusal(status)) throw UserMessageError(token::pin_refusal_reason(*status), *status);
  }

  std::optional<token::Bytes> cka_id;
  if (!cert.cka_id.empty()) cka_id = cert.cka_id;

  // 6: the login. From here on the session is logged out and closed when the
  // run ends, after success and failure alike.
  state_->session = _open_session(dll, pin_slot, cert.token_label, args.pin);

  const std::string cert_der = parsed_certificate(cert.cert_der);
  state_->signer = set_up_signer(*state_->session, cka_id, cert.cert_label, cert_der);

  if (args.tsa_url && !args.tsa_url->empty() && args.level != "B-B") {
    try {
      state_->tsa.emplace(*args.tsa_url);
      state_->tsa->set_local_policy(loopback_tsa_allowed(), http::PORT);
    } catch (const std::exception& e) {
      common::log_line(std::string("TSA init failed: ") + e.what());
    }
  }
  state_->cert = std::move(cert);
}

SigningRun::~SigningRun() {
  if (!state_) return;
  state_->signer.reset();   // before the session it signs in
  state_->session.reset();  // log out, close, release the module
}

const token::cert_info& SigningRun::cert() const { return state_->cert; }

pdf::SignedPdf SigningRun::sign(std::string_view pdf_bytes, const nlohmann::json& appearance, bool lock_document,
                                const std::optional<sig_position>& position) {
  // Documents signed within the same millisecond still get fields of their
  // own name.
  long long millis = millis_since_epoch();
  if (millis <= state_->last_field_millis) millis = state_->last_field_millis + 1;
  state_->last_field_millis = millis;
  const std::string field_name = "Sig_" + std::to_string(millis);

  // Back on the token before anything else, when the last document's
  // time-stamp set it aside: a wait that ends without the token stops here,
  // before the document is opened.
  state_->signer->resume();

  std::unique_ptr<pdf::Document> doc;
  {
    common::TraceStep open_step("apertura del PDF");
    doc = open_document(pdf_bytes);
  }

  const appearance_layout layout = _layout_appearance(appearance, position, state_->cert, *doc);

  pdf::FieldSpec field;
  field.name = field_name;
  field.page_idx = layout.page_idx;
  field.rect = {layout.x, layout.y, layout.x + layout.wd, layout.y + layout.ht};
  field.rotation = layout.rotation;
  field.existing = layout.field;

  pdf::SignatureMeta meta;
  meta.field_name = layout.field ? layout.field->name : field_name;
  meta.reason = layout.reason_text;
  meta.location = layout.location_text;
  if (lock_document) {
    if (std::optional<std::string> refusal = doc->certification_refusal()) {
      common::log_line("[helper] No pude aplicar MDP: " + *refusal);
    } else {
      meta.certify_no_changes = true;
      common::log_line("[helper] Firma con MDP NO_CHANGES (documento cerrado)");
    }
  }

  const std::optional<pdf::StampStyle> style = _build_stamp_style(appearance, layout);

  pdf::SignedPdf out{pdf_bytes, {}, {}};
  sign_with_fallback(pdf_bytes, doc, meta, *state_->signer, state_->tsa ? &*state_->tsa : nullptr, style, field,
                     out);
  if (layout.invisible) {
    out.stamp = "invisible";
    common::log_line("[sign] Firma invisible: el documento no tiene lugar para el sello");
  }
  return out;
}

size_t SigningRun::validation_fetches() const { return state_->fetched.fetches(); }

LevelReached SigningRun::raise_level(pdf::SignedPdf& out, std::chrono::system_clock::time_point signed_at) {
  const std::string& asked = state_->level;
  const std::string has = out.cms_der.empty() ? "" : (state_->tsa ? "B-T" : "B-B");
  if (asked.empty() || asked == "B-B") return {has, ""};
  if (!state_->tsa) {
    common::log_line("[sign] nivel " + asked + " pedido sin servicio de sello de tiempo: queda en B-B");
    return {"B-B", "no_timestamp"};
  }
  if (asked == "B-T") return {"B-T", ""};
  common::TraceStep step("datos de validación");
  pdf::LtvSources sources = ltv_sources(state_->token_certs);
  sources.cache = &state_->fetched;
  const pdf::ValidationData data = pdf::gather_validation_data(out.cms_der, sources, signed_at);
  for (const std::string& line : data.log) common::log_line("[sign] datos de validación: " + line);
  if (!data.complete) {
    common::log_line("[sign] la firma queda en B-T: " + data.reason);
    return {"B-T", data.reason_code};
  }
  pdf::append_dss_update(out, data);
  common::log_line("[sign] B-LT: " + std::to_string(data.certs.size()) + " certificados, " +
                   std::to_string(data.ocsps.size()) + " respuestas OCSP, " + std::to_string(data.crls.size()) +
                   " CRL");
  if (asked != "B-LTA") return {"B-LT", ""};
  try {
    pdf::append_document_timestamp(out, *state_->tsa, "DocTS_" + std::to_string(millis_since_epoch()));
  } catch (const std::exception& e) {
    common::log_line("[sign] la firma queda en B-LT: el sello de tiempo del documento falló (" + failure_kind(e) +
                     ": " + e.what() + ")");
    return {"B-LT", "document_timestamp_failed"};
  }
  common::log_line("[sign] B-LTA: sello de tiempo del documento agregado");
  return {"B-LTA", ""};
}

namespace {

// A document that can tell nothing: for the checks that need none of it.
class NoDocument final : public pdf::Document {
 public:
  std::optional<long long> declared_page_count() const override { return std::nullopt; }
  size_t signature_field_count() const override { return 0; }
  pdf::Rect page_box(size_t) const override { return {0, 0, A4_WIDTH, A4_HEIGHT}; }
};

}  // namespace

void check_appearance_before_login(const nlohmann::json& appearance, std::string_view pdf_bytes) {
  if (is_empty_appearance(appearance)) return;
  // Only a page or a rectangle needs the document read; the style does not,
  // and the usual request (a style alone) costs no second reading.
  const bool needs_document = appearance.is_object() && (appearance.contains("x") || appearance.contains("page"));
  std::unique_ptr<pdf::Document> doc;
  if (needs_document) {
    try {
      doc = open_document(pdf_bytes);
    } catch (const std::exception&) {
      return;  // the document's own failure comes after the login, as always
    }
  }
  const NoDocument nothing;
  try {
    const pdf::Document& view = doc ? *doc : static_cast<const pdf::Document&>(nothing);
    (void)_layout_appearance(appearance, std::nullopt, token::cert_info{}, view);
  } catch (const AppearanceRefused&) {
    throw;
  } catch (const std::exception&) {
    // Malformed appearances are refused where the signing lays the stamp out.
  }
}

pdf::SignedPdf _sign_pdf_bytes(const sign_pdf_args& args, LevelReached* reached) {
  common::TraceStep step("_sign_pdf_bytes");
  check_appearance_before_login(args.appearance, args.pdf_bytes);
  SigningRun run(args);
  pdf::SignedPdf out = run.sign(args.pdf_bytes, args.appearance, args.lock_document, args.position);
  const LevelReached level = run.raise_level(out);
  if (reached) *reached = level;
  return out;
}

pdf::SignedPdf _renew_timestamp(std::string_view pdf_bytes, const std::string& tsa_url, LevelReached& reached) {
  common::TraceStep step("renovación del sello de tiempo");
  const std::optional<pdf::LastTimestamp> last = pdf::last_timestamp(pdf_bytes);
  if (!last) throw UserMessageError(Reason::bad_request, NOTHING_TO_RENEW_MESSAGE);
  pdf::TsaClient tsa(tsa_url);
  tsa.set_local_policy(loopback_tsa_allowed(), http::PORT);
  pdf::SignedPdf out{pdf_bytes, {}, {}};
  const pdf::ValidationData data = pdf::gather_validation_data(last->contents, ltv_sources({}), last->time);
  for (const std::string& line : data.log) common::log_line("[renew] datos de validación: " + line);
  reached = {"B-LTA", ""};
  if (data.complete) {
    pdf::append_dss_update(out, data, last->contents);
  } else {
    common::log_line("[renew] sin datos de revocación del último sello: " + data.reason);
    reached = {"", data.reason_code};
  }
  pdf::append_document_timestamp(out, tsa, "DocTS_" + std::to_string(millis_since_epoch()));
  common::log_line("[renew] sello de tiempo del documento agregado");
  return out;
}

bool loopback_tsa_allowed() {
  static const bool allowed = platform::environment_variable("HELPER_TSA_ALLOW_LOOPBACK").value_or("") == "1";
  return allowed;
}

std::optional<std::string> tsa_url_refusal(const std::string& url) {
  if (url.empty()) return std::nullopt;
  switch (pdf::check_tsa_url(url, loopback_tsa_allowed(), http::PORT).refusal) {
    case pdf::TsaTarget::Refusal::none: return std::nullopt;
    case pdf::TsaTarget::Refusal::scheme:
      return "URL de sellado de tiempo inválida: solo se admiten direcciones http o https.";
    case pdf::TsaTarget::Refusal::own_port: return "URL de sellado de tiempo no permitida: apunta al propio helper.";
    case pdf::TsaTarget::Refusal::local:
      return "URL de sellado de tiempo no permitida: no puede apuntar a este equipo ni a direcciones de enlace local.";
  }
  return std::nullopt;
}

}  // namespace quelvar::pdfsign
