/*
 * Joins the helper's paths to their guards and handlers. helper_endpoints walks the guard table,
 * looks up each row's path in the given map and builds an endpoint for each match, with the
 * method, origin check and rate limit taken from the row. A row that names layers also gets a
 * readiness test, which goes through require_deps and missing_components. That test reads the
 * layer flags when it runs, so set_availability must come before serving.
 */
#include "helper/app/endpoints.hpp"

#include <algorithm>

#include "build_settings.hpp"
#include "helper/app/status.hpp"
#include "helper/common/availability.hpp"
#include "helper/encbox/combined.hpp"
#include "helper/encbox/endpoints.hpp"
#include "helper/pdfsign/batch.hpp"
#include "helper/pdfsign/endpoint.hpp"
#include "helper/pdfsign/verify_endpoint.hpp"
#include "helper/token/endpoints.hpp"

namespace quelvar::app {

namespace {

// Each row follows the field order of EndpointRow: "/sign-pdf" checks the origin, allows 30
// requests per 60 seconds under its own key and needs two layers. The POST rows check the origin
// and the GET rows do not. A new endpoint needs a row here and an entry under the same path in
// all_endpoint_handlers; a handler without a row is never registered.
const std::vector<EndpointRow> kGuards = {
    {"POST", "/sign-challenge", true, "sign-challenge", 10, 60, {"pkcs11"}},
    {"POST", "/sign-pdf", true, "sign-pdf", 30, 60, {"pkcs11", "pdfsign"}},
    {"POST", "/sign-pdf-batch", true, "sign-pdf-batch", 10, 60, {"pkcs11", "pdfsign"}},
    {"POST", "/sign-and-encrypt", true, "sign-and-encrypt", 30, 60, {"pkcs11", "pdfsign", "crypto"}},
    {"POST", "/decrypt-sign-encrypt", true, "decrypt-sign-encrypt", 30, 60, {"pkcs11", "pdfsign", "crypto"}},
    {"POST", "/encrypt", true, "encrypt", 60, 60, {"crypto"}},
    {"POST", "/decrypt", true, "decrypt", 30, 60, {"pkcs11", "crypto"}},
    // The signature report: read-only, no token.
    {"POST", "/verify-pdf", true, "verify-pdf", 30, 60, {"pdfsign"}},
    // Time-stamp renewal: no token; its own budget.
    {"POST", "/timestamp-pdf", true, "timestamp-pdf", 10, 60, {"pdfsign"}},
    {"POST", "/shutdown", true, "", 0, 0, {}},
    {"GET", "/status", false, "", 0, 0, {}},
    {"GET", "/slots", false, "", 0, 0, {}},
    {"GET", "/certs", false, "", 0, 0, {}},
};

}  // namespace

const std::vector<EndpointRow>& ENDPOINT_GUARDS() { return kGuards; }

// The tests run in a fixed order whatever order the caller lists, and a name other than these
// three is ignored. With both layers down, {"pdfsign", "pkcs11"} gives "PKCS#11 (token driver)",
// then "qpdf (firma PDF)".
std::vector<std::string> missing_components(const std::vector<std::string>& components) {
  using namespace common;
  auto needs = [&](const char* c) { return std::find(components.begin(), components.end(), c) != components.end(); };
  std::vector<std::string> missing;
  if (needs("pkcs11") && !PKCS11_OK()) missing.push_back(std::string(PKCS11_LAYER_NAME) + " (token driver)");
  if (needs("crypto") && !CRYPTO_OK()) missing.push_back(std::string(CRYPTO_LAYER_NAME) + " (cifrado)");
  if (needs("pdfsign") && !PDFSIGN_OK()) missing.push_back(std::string(PDFSIGN_LAYER_NAME) + " (firma PDF)");
  return missing;
}

// On false the refusal is already written into `res`; on true `res` is untouched. An empty list
// passes.
bool require_deps(const std::vector<std::string>& components, http::Response& res) {
  auto missing = missing_components(components);
  if (missing.empty()) return true;
  std::string joined;
  for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
  http::send_error(res, 503,
                   "Componentes no disponibles: " + joined + ". Reinstale el helper desde " + build::WEBAPP_HOST + ".",
                   Reason::component_missing);
  return false;
}

std::map<std::string, http::Handler> all_endpoint_handlers() {
  return {
      {"/status", status_endpoint},
      {"/shutdown", shutdown_endpoint},
      {"/slots", token::slots_endpoint},
      {"/certs", token::certs_endpoint},
      {"/sign-challenge", token::sign_challenge_endpoint},
      {"/sign-pdf", pdfsign::sign_pdf_endpoint},
      {"/sign-pdf-batch", pdfsign::sign_pdf_batch_endpoint},
      {"/encrypt", encbox::encrypt_endpoint},
      {"/decrypt", encbox::decrypt_endpoint},
      {"/sign-and-encrypt", encbox::sign_and_encrypt_endpoint},
      {"/decrypt-sign-encrypt", encbox::decrypt_sign_encrypt_endpoint},
      // The signature report of any PDF.
      {"/verify-pdf", pdfsign::verify_pdf_endpoint},
      {"/timestamp-pdf", pdfsign::timestamp_pdf_endpoint},
  };
}

std::vector<http::Endpoint> helper_endpoints(const std::map<std::string, http::Handler>& handlers) {
  std::vector<http::Endpoint> out;
  for (const auto& row : ENDPOINT_GUARDS()) {
    auto it = handlers.find(row.path);
    if (it == handlers.end()) continue;
    http::EndpointGuards g{row.method, row.path, row.origin_check, row.rate_key, row.max_requests, row.per_seconds, {}};
    // Without components `ready` stays empty, as for "/status". The lambda holds its own copy of
    // the list, so it does not depend on the row.
    if (!row.components.empty())
      g.ready = [components = row.components](http::Response& res) { return require_deps(components, res); };
    out.push_back({std::move(g), it->second});
  }
  return out;
}

}  // namespace quelvar::app
