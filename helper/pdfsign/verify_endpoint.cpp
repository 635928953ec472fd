/*
 * Answers an uploaded PDF with its signature report as JSON. It reads the form, requires a "file"
 * part, spends the rate budget and only then builds the report. A refused document becomes a 400
 * and any other standard exception a 500; both are logged and carry the exception's text under
 * "_debug".
 */
#include "helper/pdfsign/verify_endpoint.hpp"

#include "helper/http/form.hpp"
#include "helper/common/log_line.hpp"
#include "helper/pdfsign/verify.hpp"
#include "helper/common/reason.hpp"

namespace quelvar::pdfsign {

void verify_pdf_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);  // the body limit strikes here (413)
  const http::FormPart* file = form.file("file");
  if (!file) return http::send_error(res, 400, "Sin archivo");
  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    http::send_json(res, 200, pdf_signature_report(file->data));
  } catch (const VerifyRefused& e) {
    common::log_line(std::string("[verify] rechazado: ") + e.detail());
    // Every refusal reason other than pdf_encrypted is folded into pdf_unreadable with
    // pdf_damaged, so clients see two refusal codes.
    http::send_json(
        res, 400,
        {{"ok", false},
         {"error", e.what()},
         {"error_code", e.reason() == Reason::pdf_encrypted ? "pdf_encrypted" : "pdf_unreadable"},
         {"reason", reason_name(e.reason() == Reason::pdf_encrypted ? Reason::pdf_encrypted : Reason::pdf_damaged)},
         {"_debug", e.detail()}});
  } catch (const std::exception& e) {
    common::log_line(std::string("[verify] error: ") + e.what());
    http::send_json(res, 500,
                    {{"ok", false},
                     {"error", "No se pudieron leer las firmas del documento."},
                     {"error_code", "verify_failed"},
                     {"reason", reason_name(quelvar::Reason::internal)},
                     {"_debug", e.what()}});
  }
}

}  // namespace quelvar::pdfsign
