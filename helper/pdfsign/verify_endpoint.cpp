#include "helper/pdfsign/verify_endpoint.hpp"

#include "helper/http/form.hpp"
#include "helper/common/log_line.hpp"
#include "helper/pdfsign/verify.hpp"
#include "helper/common/reason.hpp"

namespace quelvar::pdfsign {

void verify_pdf_endpoint(core::Request& req, core::Response& res) {
  const core::Form form = core::Form::read(req);  // the body limit strikes here (413)
  const core::FormPart* file = form.file("file");
  if (!file) return core::send_error(res, 400, "Sin archivo");
  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    core::send_json(res, 200, pdf_signature_report(file->data));
  } catch (const VerifyRefused& e) {
    core::log_line(std::string("[verify] rechazado: ") + e.detail());
    core::send_json(
        res, 400,
        {{"ok", false},
         {"error", e.what()},
         {"error_code", e.reason() == Reason::pdf_encrypted ? "pdf_encrypted" : "pdf_unreadable"},
         {"reason", reason_name(e.reason() == Reason::pdf_encrypted ? Reason::pdf_encrypted : Reason::pdf_damaged)},
         {"_debug", e.detail()}});
  } catch (const std::exception& e) {
    core::log_line(std::string("[verify] error: ") + e.what());
    core::send_json(res, 500,
                    {{"ok", false},
                     {"error", "No se pudieron leer las firmas del documento."},
                     {"error_code", "verify_failed"},
                     {"reason", reason_name(quelvar::Reason::internal)},
                     {"_debug", e.what()}});
  }
}

}  // namespace quelvar::pdfsign
