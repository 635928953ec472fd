#include "helper/encbox/endpoints.hpp"

#include <memory>

#include "helper/http/download.hpp"
#include "helper/http/form.hpp"
#include "helper/core/say.hpp"
#include "helper/encbox/container.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "helper/common/wipe.hpp"

namespace quelvar::encbox {

using nlohmann::ordered_json;

namespace {

// A copy of a secret text that is wiped when it goes.
struct Secret {
  std::string value;
  explicit Secret(std::string_view v) : value(v) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { token::wipe(value); }
};

bool falsy(const ordered_json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

}  // namespace

void send_download(core::Response& res, Buffer&& bytes, const std::string& filename, bool secret) {
  res.status = 200;
  res.set_header("Content-Disposition", core::content_disposition(filename));
  if (bytes.empty()) {
    res.set_content("", 0, "application/octet-stream");
    return;
  }
  // The response serves the buffer in place; the last holder frees it (and
  // wipes it first when it held a secret).
  std::shared_ptr<Buffer> held(new Buffer(std::move(bytes)), [secret](Buffer* b) {
    if (secret) b->wipe();
    delete b;
  });
  const size_t size = held->size();
  res.set_content_provider(
      size, "application/octet-stream",
      [held](size_t offset, size_t length, core::DataSink& sink) {
        constexpr size_t STEP = 1 << 20;
        return sink.write(reinterpret_cast<const char*>(held->data()) + offset, std::min(length, STEP));
      },
      [held](bool) {});
}

void encrypt_endpoint(core::Request& req, core::Response& res) {
  const core::Form form = core::Form::read(req);

  const core::FormPart* file = form.file("file");
  if (!file) return core::send_error(res, 400, "Sin archivo");

  std::string stored(form.text_or_empty("original_name"));
  if (stored.empty() && file->filename) stored = *file->filename;
  if (stored.empty()) stored = "archivo";

  std::optional<ordered_json> recipients;
  const std::string_view listed = form.text_or_empty("recipients_json");
  const std::string_view single = form.text_or_empty("recipient_cert_der_b64");
  if (!listed.empty()) {
    recipients = parse_json_limited(listed);
    if (recipients->is_discarded()) return core::send_error(res, 400, "recipients_json inválido");
  } else if (!single.empty()) {
    recipients = ordered_json::array(
        {{{"cert_der_b64", std::string(single)}, {"common_name", std::string(form.text_or_empty("recipient_name"))}}});
  }
  if (!recipients || falsy(*recipients)) return core::send_error(res, 400, NO_RECIPIENTS_TEXT);

  Buffer container;
  try {
    container = _encrypt_for_recipients(file->data, *recipients, stored, std::nullopt);
  } catch (const std::exception& e) {
    return core::send_error(res, 500, e.what());
  }
  send_download(res, std::move(container), stored + ".encbox", false);
}

void decrypt_endpoint(core::Request& req, core::Response& res) {
  const core::Form form = core::Form::read(req);

  const core::FormPart* file = form.file("file");
  if (!file) return core::send_error(res, 400, "Sin archivo");
  const Secret pin(form.text_or_empty("pin"));
  if (pin.value.empty()) return core::send_error(res, 400, "Sin PIN");
  const std::string_view data = file->data;
  if (!has_magic(data)) return core::send_error(res, 400, "No es un .encbox válido");

  common::TraceStep trace("decrypt_endpoint");
  try {
    common::TraceStep step("parse_container");
    const ContainerView view = parse_container(data);
    const ordered_json& recipients = header_recipients(view.header);

    step.next("list_slots_with_tokens");
    const token::inventory inv = token::list_slots_with_tokens();
    if (!inv.ok) return core::send_error(res, 500, inv.error());

    // The slot's own fingerprint (its first certificate's), compared as it
    // stands with each recipient's; slots outer, recipients inner.
    step.next("match_recipient");
    const ordered_json* recipient = nullptr;
    CK_SLOT_ID slot_id = 0;
    for (const auto& slot : inv.slots) {
      if (!slot.has_cert) continue;
      for (const auto& r : recipients) {
        auto fp = r.find("fingerprint");
        if (fp == r.end()) throw FormatError("Un destinatario de la cabecera no tiene \"fingerprint\".");
        if (fp->is_string() && slot.fingerprint && fp->get_ref<const std::string&>() == *slot.fingerprint) {
          recipient = &r;
          slot_id = slot.slot_id;
          break;
        }
      }
      if (recipient) break;
    }
    if (!recipient) return core::send_error(res, 403, "Tu token no figura entre los destinatarios");

    step.next("base64_decode(wrapped_key_b64)");
    const std::optional<std::string> wrapped_b64 = string_member(*recipient, "wrapped_key_b64");
    if (!wrapped_b64) throw FormatError("El destinatario no tiene un \"wrapped_key_b64\" de texto.");
    const std::string wrapped = base64_decode(*wrapped_b64, "wrapped_key_b64");

    step.next("decrypt_with_token");
    token::Bytes unwrapped =
        token::decrypt_with_token(token::Bytes(wrapped.begin(), wrapped.end()), pin.value, slot_id, std::nullopt);
    Key key{};
    const bool sized = unwrapped.size() == KEY_SIZE;
    if (sized) std::copy(unwrapped.begin(), unwrapped.end(), key.begin());
    token::wipe(unwrapped);
    if (!sized) throw ContainerError("La clave desenvuelta por el token no mide 32 bytes.");

    step.next("open_payload");
    Buffer content;
    try {
      content = open_with_key(view, key);
    } catch (...) {
      common::wipe(key.data(), key.size());
      throw;
    }
    common::wipe(key.data(), key.size());

    std::optional<std::string> name = string_member(view.header, "filename");
    if (!name || name->empty()) name = "descifrado";
    send_download(res, std::move(content), *name, true);
  } catch (const std::exception& e) {
    core::say("[decrypt] error: " + failure_kind(e) + " " + e.what());
    core::say(common::take_failure_trace(e));
    ordered_json body = {{"ok", false}, {"error", DECRYPT_FAILED_TEXT}, {"error_code", "decrypt_failed"}};
    core::send_json(res, 400, body);
  }
}

}  // namespace quelvar::encbox
