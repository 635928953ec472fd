// POST /sign-pdf: a PDF signed with the user's token, as the download
// "firmado.pdf". Also the two rules every signing endpoint shares: the
// time-stamp URL taken from the form, and the reply to a failed signing.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "helper/http/http_app.hpp"

namespace quelvar::pdfsign {

// The form's "tsa_url": absent or empty gives the build's default service;
// the result is trimmed (so blanks only give "", no time-stamp).
std::string tsa_url_rule(std::optional<std::string_view> field);

// Logs "[sign] error: {kind} {text}" and the failure's trace, and answers
// 400 {"ok": false, "error", "error_code": "sign_failed", "_debug"}.
void send_signing_failure(core::Response& res, const std::exception& e);

void sign_pdf_endpoint(core::Request& req, core::Response& res);

}  // namespace quelvar::pdfsign
