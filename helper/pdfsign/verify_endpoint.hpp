// POST /verify-pdf: the signature report of an uploaded PDF as JSON. No
// token and no PIN; the PDF lives in the request body only.
#pragma once

#include "helper/http/http_app.hpp"

namespace quelvar::pdfsign {

void verify_pdf_endpoint(http::Request& req, http::Response& res);

}  // namespace quelvar::pdfsign
