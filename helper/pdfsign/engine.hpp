// The PDF signing engine: one PDF held in memory signed with the user's
// token, as an incremental update with a PAdES signature, an optional
// RFC 3161 time-stamp, a visible stamp and an optional certification lock.
//
// Everything that can refuse without the token's PIN (availability, token
// presence, the certificate choice, the PIN flags) runs before the login, so
// a refusal costs no PIN try. Failures carry their code and a text for
// signing_answer; none is turned into a user message here.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/pdfsign/layout.hpp"
#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "helper/token/inventory.hpp"

namespace quelvar::pdfsign {

inline constexpr const char* TOKEN_ABSENT_MESSAGE =
    "No se detecta el token. Verificá que esté bien conectado al puerto USB y reintentá. [token_ausente]";
inline constexpr const char* CERT_NOT_FOUND_MESSAGE = "No encontré el certificado seleccionado en el token";
inline constexpr const char* NO_VALID_CERT_MESSAGE =
    "No hay ningún certificado válido para firmar. Revisá la pestaña 'Mis certificados' para ver el estado.";

struct sign_pdf_args {
  std::string_view pdf_bytes;                   // must outlive the result
  const std::string& pin;                       // handed to the login unchanged; the caller wipes it
  std::optional<std::string> tsa_url{};         // none or empty: no time-stamp
  std::optional<std::string> cert_fingerprint{};  // none or empty: the engine chooses
  nlohmann::json appearance = nullptr;          // null: none
  bool lock_document = false;
  std::optional<sig_position> position{};       // legacy position
  std::optional<CK_SLOT_ID> slot_id{};          // slot whose PIN flags are read
  // "", "B-B", "B-T", "B-LT", "B-LTA": "" keeps the time-stamp as tsa_url
  // says, "B-B" signs without one, "B-LT" adds the validation data after the
  // signature, "B-LTA" then a document time-stamp over everything.
  std::string level{};
};

// The level a signing reached, and why it stayed below the one asked for
// (a code for the reply; "" when it reached it).
struct LevelReached {
  std::string level;
  std::string reason;
};

// Whether `level` is one the engine signs at ("" included).
bool known_level(std::string_view level);

// The certificates the validation data's chains may be built from besides the
// token's: the PEM bundle named by QUELVAR_CA_BUNDLE.
inline constexpr const char* CA_BUNDLE_SETTING = "QUELVAR_CA_BUNDLE";

// Throws AppearanceRefused when the appearance asks for what the signing of
// this document cannot do as asked (an unknown style, a rectangle outside
// the visible page, a page the document lacks); touches no token. Every
// other fault of the appearance or the document is left to the signing.
void check_appearance_before_login(const nlohmann::json& appearance, std::string_view pdf_bytes);

inline constexpr const char* NOTHING_TO_RENEW_MESSAGE = "El documento no tiene un sello de tiempo para renovar.";

// Renews a signed PDF's time-stamps (no token): the last time-stamp's chain
// and revocation answers in the DSS, then a document time-stamp from
// `tsa_url` over everything. `reached` says "B-LTA", or "" and the reason
// when the revocation answers could not be had (the document time-stamp is
// added regardless). Throws UserMessageError (nothing to renew), PdfError.
pdf::SignedPdf _renew_timestamp(std::string_view pdf_bytes, const std::string& tsa_url, LevelReached& reached);

// The signed PDF: the input's bytes (not copied) followed by one update.
pdf::SignedPdf _sign_pdf_bytes(const sign_pdf_args& args, LevelReached* reached = nullptr);

// One login that signs one or more documents in turn: the constructor runs
// everything up to the login (availability, token presence, the certificate
// choice, the PIN safeguard), logs in and sets up the signer and the
// time-stamp client; sign() then signs one document as _sign_pdf_bytes does.
// The destructor logs out and closes the session. Fields of `args` other than
// pin, tsa_url, cert_fingerprint and slot_id are not used here.
class SigningRun {
 public:
  explicit SigningRun(const sign_pdf_args& args);
  ~SigningRun();
  SigningRun(const SigningRun&) = delete;
  SigningRun& operator=(const SigningRun&) = delete;

  // One signed revision of `pdf_bytes` (not copied: it must outlive the
  // result), with its own field name, layout, stamp and optional lock.
  pdf::SignedPdf sign(std::string_view pdf_bytes, const nlohmann::json& appearance, bool lock_document,
                      const std::optional<sig_position>& position = std::nullopt);

  // Raises a document signed at `signed_at` to the run's level: for "B-LT",
  // the chains and revocation answers in one more revision; for "B-LTA",
  // then a document time-stamp in another. Never throws for missing data:
  // the document then stays at the level it has, and the answer says why.
  // What the run fetched is kept for its later documents (a batch asks each
  // responder once), as long as it is newer than their signatures.
  LevelReached raise_level(pdf::SignedPdf& out,
                           std::chrono::system_clock::time_point signed_at = std::chrono::system_clock::now());
  // The fetches of validation data the run made so far (not served from
  // what it kept).
  size_t validation_fetches() const;

  const token::cert_info& cert() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// (slot id, certificate) to sign with. Throws token::UserMessageError.
// `token_certs`, when given, receives every certificate the tokens hold (DER).
std::pair<CK_SLOT_ID, token::cert_info> _resolve_signing_cert(const std::optional<std::string>& cert_fingerprint,
                                                              std::vector<std::string>* token_certs = nullptr);

// The setting HELPER_TSA_ALLOW_LOOPBACK=1 lets a time-stamp URL lead to a
// loopback or link-local address (a time-stamp service on this machine, as
// the demo and the tests run one); without it such URLs are refused. Never
// the helper's own port.
bool loopback_tsa_allowed();
// Why a time-stamp URL (after the form's rule; empty: no time-stamp) may not
// be used, in the user's words; nullopt when it may. Resolves its host and
// touches no token, so that a refusal costs no PIN try.
std::optional<std::string> tsa_url_refusal(const std::string& url);

}  // namespace quelvar::pdfsign
