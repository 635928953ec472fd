// POST /sign-and-encrypt and POST /decrypt-sign-encrypt: signing joined with
// sealing, so that the user types the PIN once.

#include "helper/http/form.hpp"
#include "helper/common/json_budget.hpp"
#include "helper/http/json_request.hpp"
#include "helper/common/log_line.hpp"
#include "helper/encbox/combined.hpp"
#include "helper/encbox/container.hpp"
#include "helper/encbox/endpoints.hpp"
#include "helper/pdfsign/endpoint.hpp"
#include "helper/pdfsign/engine.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/token/keyops.hpp"
#include "helper/common/wipe.hpp"
#include "helper/common/text.hpp"

namespace quelvar::encbox {

using nlohmann::ordered_json;

namespace {

// Words a JSON type for the log line of _appearance_from_field(), which calls it only after ruling
// out objects. The default therefore stands for the three number types: the text 5 is logged as
// "un número".
std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "un booleano";
    case nlohmann::json::value_t::string: return "un texto";
    case nlohmann::json::value_t::array: return "una lista";
    default: return "un número";
  }
}

// Seals the signed PDF (its original, in the request body, and its update)
// where it lies and answers the container from there; a PDF that is not in
// the body is sealed into a buffer of its own.
void seal_signed_and_send(http::Request& req, http::Response& res, pdf::SignedPdf& signed_pdf,
                          const RecipientKeys& keys, const std::string& name,
                          const std::optional<ordered_json>& creator, const std::string& download) {
  std::optional<std::span<char>> original = writable_in(req.body(), signed_pdf.original);
  Attachment a;
  std::string copied;
  if (!original) {  // not expected: the engine's original is a view of its input
    copied.assign(signed_pdf.original);
    original = std::span<char>(copied.data(), copied.size());
  }
  const std::span<char> pieces[] = {*original, std::span<char>(signed_pdf.update.data(), signed_pdf.update.size())};
  SealedInPlace sealed = seal_in_place(pieces, keys, name, creator);
  a.add_own(std::move(sealed.head));
  if (copied.empty()) a.add_view(std::string_view(original->data(), original->size()));
  else a.add_own(std::move(copied));
  a.add_own(std::move(signed_pdf.update));
  a.add_own(std::string(reinterpret_cast<const char*>(sealed.tag.data()), sealed.tag.size()));
  send_from_body(req, res, std::move(a), download);
}

// The number of recipients a container's header lists, for the log line of
// a container that did not open (its header is whole: only the payload was
// wiped).
size_t listed_recipients(std::string_view container) {
  try {
    return header_recipients(parse_container(container).header).size();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

nlohmann::json _appearance_from_field(std::optional<std::string_view> field, const std::string& tag) {
  if (!field || field->empty()) return nullptr;
  if (!http::json_nests_within(*field)) {
    common::log_line(tag + " appearance_json inválido: anida más de " + std::to_string(http::MAX_REQUEST_JSON_DEPTH) +
                     " niveles de listas u objetos");
    return nullptr;
  }
  if (common::json_budget(*field, http::MAX_REQUEST_JSON_DEPTH) == common::JsonBudget::too_many_values) {
    common::log_line(tag + " appearance_json inválido: " +
                     common::json_budget_reason(common::JsonBudget::too_many_values, http::MAX_REQUEST_JSON_DEPTH));
    return nullptr;
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(field->begin(), field->end());
  } catch (const nlohmann::json::exception& e) {
    common::log_line(tag + " appearance_json inválido: " + e.what());
    return nullptr;
  }
  if (!value.is_object()) {
    common::log_line(tag + " appearance_json inválido: el valor es " + type_name(value) + ", no un objeto JSON");
    return nullptr;
  }
  std::string style = "(sin default_style)";
  if (auto it = value.find("default_style"); it != value.end()) style = it->is_string() ? it->get<std::string>() : it->dump();
  bool image = false;
  if (auto it = value.find("image_base64"); it != value.end())
    image = !(it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()) ||
              ((it->is_array() || it->is_object()) && it->empty()) || (it->is_boolean() && !it->get<bool>()));
  common::log_line(tag + " appearance recibido: style=" + style + ", img=" + (image ? "sí" : "no"));
  return value;
}

// Gives up quietly when the inventory fails, because the creator is optional: without it the
// container header carries empty creator fields and sealing still goes on.
std::optional<ordered_json> _creator_record() {
  const token::inventory inv = token::list_slots_with_tokens();
  if (!inv.ok) return std::nullopt;
  for (const auto& slot : inv.slots) {
    if (!slot.has_cert) continue;
    ordered_json creator = {{"common_name", slot.common_name}};
    // The key is left out when the slot has no fingerprint; head_text() then writes "" for it.
    if (slot.fingerprint) creator["fingerprint"] = *slot.fingerprint;
    return creator;
  }
  return std::nullopt;
}

void sign_and_encrypt_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);  // the body limit strikes here (413)
  std::string& body = req.body();
  const common::SecretCopy pin(body, form.text("pin"));

  const http::FormPart* file = form.file("file");
  if (!file) return http::send_error(res, 400, "Sin archivo");
  if (pin.value().empty()) return http::send_error(res, 400, "Sin PIN");
  const std::string_view listed = form.text("recipients_json").value_or("[]");
  // A list longer than any container may hold is refused before it is parsed.
  if (top_level_items(listed, MAX_RECIPIENTS) > MAX_RECIPIENTS)
    return http::send_error(res, 400, too_many_recipients_text(), Reason::bad_request);
  const SealingTurn turn;
  const ordered_json recipients = parse_json_limited(listed);
  if (recipients.is_discarded()) return http::send_error(res, 400, "recipients_json inválido");
  if (falsy(recipients)) return http::send_error(res, 400, NO_RECIPIENTS_TEXT);

  const std::string tsa_url = pdfsign::tsa_url_rule(form.text("tsa_url"));
  if (auto refusal = pdfsign::tsa_url_refusal(tsa_url)) return http::send_error(res, 400, *refusal);
  std::string level;
  if (auto bad_level = pdfsign::read_level(form, level)) return http::send_error(res, 400, *bad_level);
  const std::string fingerprint = common::trim(std::string(form.text_or_empty("cert_fingerprint")));
  // The header is strict UTF-8: a name in another encoding is read as Latin-1.
  std::string name = utf8_or_latin1(form.text_or_empty("original_name"));
  if (name.empty() && file->filename) name = utf8_or_latin1(*file->filename);
  if (name.empty()) name = "doc.pdf";

  // The recipients are checked before the token signs anything: a list that
  // cannot be sealed for must not cost a login and a signature.
  std::optional<RecipientKeys> keys;
  try {
    keys.emplace(recipients);
  } catch (const std::exception& e) {
    return http::send_error(res, 400, e.what(), reason_of(e));
  }
  nlohmann::json appearance = _appearance_from_field(form.text("appearance_json"), "[sign-and-encrypt]");

  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    common::TraceStep step("sign_and_encrypt_endpoint");
    pdfsign::sign_pdf_args args{.pdf_bytes = file->data, .pin = pin.value()};
    args.tsa_url = tsa_url;
    if (!fingerprint.empty()) args.cert_fingerprint = fingerprint;
    args.appearance = std::move(appearance);
    args.level = level;
    pdfsign::LevelReached reached;
    pdf::SignedPdf signed_pdf = pdfsign::_sign_pdf_bytes(args, &reached);
    std::optional<ordered_json> creator;
    {
      common::TraceStep creator_step("list_slots_with_tokens");
      creator = _creator_record();
    }
    common::TraceStep seal_step("_encrypt_for_recipients");
    seal_signed_and_send(req, res, signed_pdf, *keys, name, creator, name + ".signed.encbox");
    pdfsign::set_level_headers(res, level, reached);
  } catch (const std::exception& e) {
    pdfsign::send_signing_failure(res, e);
  } catch (...) {
    pdfsign::send_signing_failure(res, std::runtime_error("fallo desconocido al firmar y cifrar"));
  }
}

void decrypt_sign_encrypt_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);  // the body limit strikes here (413)
  std::string& body = req.body();
  const common::SecretCopy pin(body, form.text("pin"));

  const http::FormPart* file = form.file("file");
  if (!file) return http::send_error(res, 400, "Sin archivo");
  if (pin.value().empty()) return http::send_error(res, 400, "Sin PIN");
  const std::string tsa_url = pdfsign::tsa_url_rule(form.text("tsa_url"));
  if (auto refusal = pdfsign::tsa_url_refusal(tsa_url)) return http::send_error(res, 400, *refusal);
  std::string level;
  if (auto bad_level = pdfsign::read_level(form, level)) return http::send_error(res, 400, *bad_level);
  const std::string fingerprint = common::trim(std::string(form.text_or_empty("cert_fingerprint")));
  const bool lock = common::trim(std::string(form.text_or_empty("lock_document"))) == "1";
  const std::string_view listed = form.text("extra_recipients_json").value_or("[]");
  // A list that no container may hold can never be sealed for: refused
  // before the token is asked for anything.
  if (top_level_items(listed, MAX_RECIPIENTS) > MAX_RECIPIENTS)
    return http::send_error(res, 400, too_many_recipients_text(), Reason::bad_request);
  const SealingTurn turn;
  ordered_json recipients = parse_json_limited(listed);
  if (recipients.is_discarded()) recipients = ordered_json::array();
  nlohmann::json appearance = _appearance_from_field(form.text("appearance_json"), "[decrypt-sign-encrypt]");

  // The container is opened where it lies in the request body (wiped when
  // the request or its answer lets go of it).
  const std::optional<std::span<char>> container_bytes = writable_in(body, file->data);
  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    common::TraceStep step("decrypt_sign_encrypt_endpoint");
    OpenedInPlace opened;
    {
      common::TraceStep open_step("_decrypt_encbox");
      if (!container_bytes)
        throw ContainerError(Reason::container_invalid, "el contenedor no está en el cuerpo de la solicitud");
      try {
        opened = _decrypt_encbox_in_place(*container_bytes, pin.value());
      } catch (const OpenFailure& e) {
        return send_open_failure(res, "[decrypt-sign-encrypt]", e, file->data.size(), listed_recipients(file->data),
                                 "sign_failed");
      } catch (const FormatError& e) {
        // A damaged container is said as /decrypt says it, not as a
        // signature that failed.
        ordered_json failure = pdfsign::signing_failure_body(e);
        failure["error"] = DECRYPT_FAILED_TEXT;
        failure["reason"] = reason_name(Reason::container_invalid);
        return http::send_json(res, 400, failure);
      }
    }
    pdfsign::sign_pdf_args args{.pdf_bytes = opened.content, .pin = pin.value()};
    args.tsa_url = tsa_url;
    if (!fingerprint.empty()) args.cert_fingerprint = fingerprint;
    args.appearance = std::move(appearance);
    args.lock_document = lock;
    args.level = level;
    pdfsign::LevelReached reached;
    pdf::SignedPdf signed_pdf = pdfsign::_sign_pdf_bytes(args, &reached);
    const common::WipeGuard<std::string> wipe_update{signed_pdf.update};

    if (falsy(recipients))
      return http::send_error(
          res, 400, "Falta extra_recipients_json con los destinatarios para re-cifrar (incluyendo a los originales)");

    std::optional<ordered_json> creator;
    {
      common::TraceStep creator_step("list_slots_with_tokens");
      creator = _creator_record();
    }
    const std::string name = string_member(opened.header, "filename").value_or("firmado.pdf");
    common::TraceStep seal_step("_encrypt_for_recipients");
    const RecipientKeys keys(recipients);
    seal_signed_and_send(req, res, signed_pdf, keys, name, creator, "cofirmado.encbox");
    pdfsign::set_level_headers(res, level, reached);
  } catch (const std::exception& e) {
    pdfsign::send_signing_failure(res, e);
  } catch (...) {
    pdfsign::send_signing_failure(res, std::runtime_error("fallo desconocido al abrir, firmar y cifrar"));
  }
}

}  // namespace quelvar::encbox
