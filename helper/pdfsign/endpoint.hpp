// POST /sign-pdf: a PDF signed with the user's token, as the download
// "firmado.pdf". Also the two rules every signing endpoint shares: the
// time-stamp URL taken from the form, and the reply to a failed signing.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "helper/common/wipe.hpp"
#include "helper/http/form.hpp"
#include "helper/http/http_app.hpp"
#include "helper/pdfsign/engine.hpp"

namespace quelvar::pdfsign {

// The form's "tsa_url": absent or empty gives the build's default service;
// the result is trimmed (so blanks only give "", no time-stamp).
std::string tsa_url_rule(std::optional<std::string_view> field);

// Logs "[sign] error: {kind} {text}" and the failure's trace, and answers
// 400 {"ok": false, "error", "error_code": "sign_failed", "_debug"}.
void send_signing_failure(http::Response& res, const std::exception& e);
// The same reply's body, logged as send_signing_failure logs it.
nlohmann::ordered_json signing_failure_body(const std::exception& e);

// The fields every form of a PDF signature shares, read in the order the
// replies come in. The PIN is taken out of the request body (its bytes there
// are overwritten at once) and wiped with the object.
struct SigningFields {
  std::string pin;
  std::string tsa_url;      // after the time-stamp URL rule
  std::string fingerprint;  // trimmed; empty: the engine chooses
  nlohmann::json appearance = nullptr;
  bool lock = false;
  common::WipeGuard<std::string> wipe_pin{pin};

  SigningFields() = default;
  SigningFields(const SigningFields&) = delete;
  SigningFields& operator=(const SigningFields&) = delete;
  // The engine's arguments for one document (`pin` must outlive them).
  sign_pdf_args args(std::string_view pdf_bytes) const;
};
// A request refused before the token is asked for anything: its sentence
// and its code.
struct FieldRefusal {
  std::string sentence;
  Reason reason = Reason::bad_request;
};
// Fills `out` from "pin", "tsa_url", "cert_fingerprint", "appearance" and
// "lock_document"; the refusal to answer ("Sin PIN", "appearance JSON
// inválido", a time-stamp URL that may not be used) or nullopt. Touches no
// token.
std::optional<FieldRefusal> read_signing_fields(const http::Form& form, std::string& body, SigningFields& out);

// The form's "level", trimmed, into `level` ("" when absent); the refusal
// to answer when it is not one the engine signs at, nullopt when it is.
std::optional<std::string> read_level(const http::Form& form, std::string& level);

// The level a signing reached, as the headers of the reply that carries the
// document: X-Quelvar-Level, and X-Quelvar-Level-Reason when it stayed below
// the one asked for. Nothing when no level was asked for.
void set_level_headers(http::Response& res, const std::string& asked, const LevelReached& reached);

void sign_pdf_endpoint(http::Request& req, http::Response& res);
// POST /timestamp-pdf: a new document time-stamp (and the last time-stamp's
// validation data) for any signed PDF; no token, no PIN.
void timestamp_pdf_endpoint(http::Request& req, http::Response& res);

}  // namespace quelvar::pdfsign
