#include "helper/pdfsign/endpoint.hpp"

#include <memory>

#include "build_settings.hpp"
#include "helper/http/download.hpp"
#include "helper/http/form.hpp"
#include "helper/http/json_request.hpp"
#include "helper/common/log_line.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "helper/common/wipe.hpp"
#include "helper/common/text.hpp"

namespace quelvar::pdfsign {

namespace {

// Overwrites the bytes of a part inside the request body.
void wipe_part(std::string& body, std::optional<std::string_view> part) {
  if (part) common::wipe_within(body, *part);
}

// The signed PDF as the reply: the original straight from the request body
// and the update from its own buffer, never joined into a third one.
// The user's document leaves no copy behind once the reply has gone: both
// buffers are wiped before they are freed.
struct SignedReply {
  std::string body;  // the request body, which holds the original
  size_t original_offset = 0;
  size_t original_size = 0;
  std::string update;
  common::WipeGuard<std::string> wipe_body{body};
  common::WipeGuard<std::string> wipe_update{update};
};

void send_signed_pdf(http::Response& res, std::string& request_body, pdf::SignedPdf out) {
  auto reply = std::make_shared<SignedReply>();
  reply->original_offset = static_cast<size_t>(out.original.data() - request_body.data());
  reply->original_size = out.original.size();
  reply->body = std::move(request_body);
  reply->update = std::move(out.update);
  const size_t total = reply->original_size + reply->update.size();
  res.status = 200;
  res.set_header("Content-Disposition", http::content_disposition("firmado.pdf"));
  // Whether the signature shows a stamp; the security headers expose it to
  // the page.
  res.set_header("X-Quelvar-Stamp", out.stamp);
  res.set_content_provider(total, "application/pdf", [reply](size_t offset, size_t length, http::DataSink& sink) {
    const size_t n0 = reply->original_size;
    while (length > 0) {
      const char* from = nullptr;
      size_t avail = 0;
      if (offset < n0) {
        from = reply->body.data() + reply->original_offset + offset;
        avail = n0 - offset;
      } else {
        from = reply->update.data() + (offset - n0);
        avail = reply->update.size() - (offset - n0);
      }
      const size_t n = std::min(avail, length);
      if (!sink.write(from, n)) return false;
      offset += n;
      length -= n;
    }
    return true;
  });
}

}  // namespace

std::string tsa_url_rule(std::optional<std::string_view> field) {
  std::string url = (field && !field->empty()) ? std::string(*field) : std::string(build::DEFAULT_TSA_URL);
  return common::trim(url);
}

nlohmann::ordered_json signing_failure_body(const std::exception& e) {
  const std::string kind = failure_kind(e);
  common::log_line("[sign] error: " + kind + " " + e.what());
  common::log_line(common::take_failure_trace(e));
  // An appearance refused before the login says itself what is wrong, and
  // needs no look at the token to be worded.
  const auto* refused = dynamic_cast<const AppearanceRefused*>(&e);
  const token::SigningAnswer answer =
      refused ? token::SigningAnswer{refused->what(), refused->reason()} : token::signing_answer(e);
  return {{"ok", false},
          {"error", answer.sentence},
          {"error_code", "sign_failed"},
          {"_debug", kind + ": " + e.what()},
          {"reason", reason_word(answer.reason, 400)}};
}

void send_signing_failure(http::Response& res, const std::exception& e) {
  http::send_json(res, 400, signing_failure_body(e));
}

std::optional<FieldRefusal> read_signing_fields(const http::Form& form, std::string& body, SigningFields& out) {
  const std::optional<std::string_view> pin_part = form.text("pin");
  out.pin.assign(pin_part.value_or(""));
  // The PIN leaves the request body at once; its copy is wiped with `out`.
  wipe_part(body, pin_part);
  out.tsa_url = tsa_url_rule(form.text("tsa_url"));
  out.fingerprint = common::trim(std::string(form.text_or_empty("cert_fingerprint")));
  if (out.pin.empty()) return FieldRefusal{"Sin PIN"};

  const std::string appearance_text = common::trim(std::string(form.text_or_empty("appearance")));
  if (!appearance_text.empty()) {
    // Nested deeper than any appearance needs counts as broken JSON.
    auto parsed = http::parse_request_json(appearance_text);
    if (!parsed) return FieldRefusal{"appearance JSON inválido", Reason::appearance_invalid};
    out.appearance = std::move(*parsed);
  }
  out.lock = common::trim(std::string(form.text_or_empty("lock_document"))) == "1";
  // Before the login: a time-stamp request to this machine (the helper's own
  // endpoints, or any local service) is never made on a page's behalf.
  if (auto refusal = tsa_url_refusal(out.tsa_url)) return FieldRefusal{*refusal};
  return std::nullopt;
}

sign_pdf_args SigningFields::args(std::string_view pdf_bytes) const {
  sign_pdf_args a{.pdf_bytes = pdf_bytes, .pin = pin};
  a.tsa_url = tsa_url;
  if (!fingerprint.empty()) a.cert_fingerprint = fingerprint;
  a.appearance = appearance;
  a.lock_document = lock;
  return a;
}

std::optional<std::string> read_level(const http::Form& form, std::string& level) {
  level = common::trim(std::string(form.text_or_empty("level")));
  if (known_level(level)) return std::nullopt;
  return "Nivel de firma inválido: usá B-B, B-T, B-LT o B-LTA";
}

void set_level_headers(http::Response& res, const std::string& asked, const LevelReached& reached) {
  if (asked.empty()) return;
  res.set_header("X-Quelvar-Level", reached.level);
  if (!reached.reason.empty()) res.set_header("X-Quelvar-Level-Reason", reached.reason);
}

void sign_pdf_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);  // the body limit strikes here (413)
  std::string& body = req.body();
  const http::FormPart* file = form.file("file");
  SigningFields fields;
  const std::optional<FieldRefusal> refusal = read_signing_fields(form, body, fields);
  if (!file) return http::send_error(res, 400, "Sin archivo");
  if (refusal) return http::send_error(res, 400, refusal->sentence, refusal->reason);
  std::string level;
  if (auto bad_level = read_level(form, level)) return http::send_error(res, 400, *bad_level);

  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    sign_pdf_args args = fields.args(file->data);
    args.level = level;
    LevelReached reached;
    pdf::SignedPdf out = _sign_pdf_bytes(args, &reached);
    token::wipe(fields.pin);
    send_signed_pdf(res, body, std::move(out));
    set_level_headers(res, level, reached);
  } catch (const std::exception& e) {
    send_signing_failure(res, e);
  } catch (...) {
    send_signing_failure(res, std::runtime_error("fallo desconocido al firmar"));
  }
}

void timestamp_pdf_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);  // the body limit strikes here (413)
  std::string& body = req.body();
  const http::FormPart* file = form.file("file");
  if (!file) return http::send_error(res, 400, "Sin archivo");
  const std::string tsa_url = tsa_url_rule(form.text("tsa_url"));
  if (tsa_url.empty()) return http::send_error(res, 400, "Sin servicio de sellado de tiempo");
  if (auto refusal = tsa_url_refusal(tsa_url)) return http::send_error(res, 400, *refusal);
  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    LevelReached reached;
    pdf::SignedPdf out = _renew_timestamp(file->data, tsa_url, reached);
    send_signed_pdf(res, body, std::move(out));
    if (!reached.level.empty()) res.set_header("X-Quelvar-Level", reached.level);
    if (!reached.reason.empty()) res.set_header("X-Quelvar-Level-Reason", reached.reason);
  } catch (const std::exception& e) {
    send_signing_failure(res, e);
  }
}

}  // namespace quelvar::pdfsign
