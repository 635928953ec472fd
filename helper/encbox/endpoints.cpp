#include "helper/encbox/endpoints.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <memory>

#include "helper/http/download.hpp"
#include "helper/http/form.hpp"
#include "helper/common/log_line.hpp"
#include "helper/encbox/container.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "helper/common/wipe.hpp"

namespace quelvar::encbox {

using nlohmann::ordered_json;

void send_download(http::Response& res, SecretBuffer&& bytes, const std::string& filename) {
  res.status = 200;
  res.set_header("Content-Disposition", http::content_disposition(filename));
  if (bytes.empty()) {
    res.set_content("", 0, "application/octet-stream");
    return;
  }
  // The response serves the buffer in place; the last holder frees it (a
  // buffer made to hold a secret wipes itself first).
  auto held = std::make_shared<SecretBuffer>(std::move(bytes));
  const size_t size = held->size();
  res.set_content_provider(
      size, "application/octet-stream",
      [held](size_t offset, size_t length, http::DataSink& sink) {
        constexpr size_t STEP = 1 << 20;
        return sink.write(reinterpret_cast<const char*>(held->data()) + offset, std::min(length, STEP));
      },
      [held](bool) {});
}

std::optional<std::span<char>> writable_in(std::string& body, std::string_view part) {
  const char* b = body.data();
  if (part.data() < b || part.data() + part.size() > b + body.size()) return std::nullopt;
  return std::span<char>(body.data() + (part.data() - b), part.size());
}

void send_from_body(http::Request& req, http::Response& res, Attachment&& attachment, const std::string& filename) {
  // What the response keeps alive: the body (taken over from the request,
  // without a copy), the attachment's own texts, and where each piece lies.
  // The body is wiped unless the attachment says it holds no secret.
  struct Held {
    explicit Held(bool body_secret) : wipe_body(body_secret ? &body : nullptr) {}
    std::string body;
    std::deque<std::string> own;
    std::vector<std::string_view> pieces;
    std::vector<size_t> starts;  // offset of each piece in the answer
    size_t size = 0;
    common::WipeGuard<std::string> wipe_body;
    common::WipeGuard<std::deque<std::string>> wipe_own{own};
  };
  auto held = std::make_shared<Held>(attachment.body_secret_);
  std::string& body = req.body();
  const char* old_base = body.data();
  const size_t body_size = body.size();
  std::vector<std::optional<size_t>> in_body;  // offset into the body, for the body's pieces
  for (std::string_view p : attachment.pieces_) {
    const bool inside = p.data() >= old_base && p.data() + p.size() <= old_base + body_size;
    in_body.push_back(inside ? std::optional<size_t>(static_cast<size_t>(p.data() - old_base)) : std::nullopt);
  }
  held->body = std::move(body);  // a short body may move its bytes: pieces are found again by offset
  held->own = std::move(attachment.own_);
  for (size_t i = 0; i < attachment.pieces_.size(); ++i) {
    std::string_view p = attachment.pieces_[i];
    if (in_body[i]) p = std::string_view(held->body.data() + *in_body[i], p.size());
    if (p.empty()) continue;
    held->starts.push_back(held->size);
    held->pieces.push_back(p);
    held->size += p.size();
  }

  res.status = 200;
  res.set_header("Content-Disposition", http::content_disposition(filename));
  if (held->size == 0) {
    res.set_content("", 0, "application/octet-stream");
    return;
  }
  const size_t size = held->size;
  res.set_content_provider(
      size, "application/octet-stream",
      [held](size_t offset, size_t length, http::DataSink& sink) {
        // Each piece in one write: the kernel takes it in as fast as the
        // client reads.
        // The piece that holds `offset`.
        size_t i = static_cast<size_t>(std::upper_bound(held->starts.begin(), held->starts.end(), offset) -
                                       held->starts.begin()) -
                   1;
        const size_t within = offset - held->starts[i];
        const size_t n = std::min(length, held->pieces[i].size() - within);
        return sink.write(held->pieces[i].data() + within, n);
      },
      [held](bool) {});
}

void encrypt_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);

  const http::FormPart* file = form.file("file");
  if (!file) return http::send_error(res, 400, "Sin archivo");

  // The header is strict UTF-8: a name in another encoding (a browser's or
  // a tool's Latin-1) is read as Latin-1.
  std::string stored = utf8_or_latin1(form.text_or_empty("original_name"));
  if (stored.empty() && file->filename) stored = utf8_or_latin1(*file->filename);
  if (stored.empty()) stored = "archivo";

  std::optional<ordered_json> recipients;
  const std::string_view listed = form.text_or_empty("recipients_json");
  const std::string_view single = form.text_or_empty("recipient_cert_der_b64");
  // A list longer than any container may hold is refused before it is parsed.
  if (top_level_items(listed, MAX_RECIPIENTS) > MAX_RECIPIENTS)
    return http::send_error(res, 400, too_many_recipients_text(), Reason::bad_request);
  const SealingTurn turn;
  if (!listed.empty()) {
    recipients = parse_json_limited(listed);
    if (recipients->is_discarded()) return http::send_error(res, 400, "recipients_json inválido");
  } else if (!single.empty()) {
    recipients = ordered_json::array(
        {{{"cert_der_b64", std::string(single)}, {"common_name", std::string(form.text_or_empty("recipient_name"))}}});
  }
  if (!recipients || falsy(*recipients)) return http::send_error(res, 400, NO_RECIPIENTS_TEXT);

  if (!req.admit(res)) return;  // the rate budget, now that the input is checked
  try {
    const RecipientKeys keys(*recipients);
    // Sealed where the upload lies: the content is gone from memory once
    // sealed, and the answer is served from the same bytes.
    const std::optional<std::span<char>> content = writable_in(req.body(), file->data);
    if (!content) {
      return send_download(res, _encrypt_for_recipients(file->data, *recipients, stored, std::nullopt),
                           stored + ".encbox");
    }
    const std::span<char> pieces[] = {*content};
    SealedInPlace sealed = seal_in_place(pieces, keys, stored, std::nullopt);
    Attachment a;
    a.add_own(std::move(sealed.head));
    a.add_view(std::string_view(content->data(), content->size()));
    a.add_own(std::string(reinterpret_cast<const char*>(sealed.tag.data()), sealed.tag.size()));
    a.body_not_secret();
    send_from_body(req, res, std::move(a), stored + ".encbox");
  } catch (const RecipientUnsupported& e) {
    // Bad input, named as such: nothing was sealed.
    return http::send_error(res, 400, e.what(), reason_of(e));
  } catch (const std::exception& e) {
    return http::send_error(res, 500, e.what(), reason_of(e));
  }
}

namespace {

// The code of a /decrypt failure. Only what the user can mend before the
// token unwraps (PIN, token, driver, not a recipient) is told apart; every
// failure of the unwrap or of the content's check is container_invalid, so
// the reply says nothing about which of them failed.
Reason decrypt_failure_reason(const std::exception& e) {
  const Reason code = reason_of(e);
  switch (code) {
    case Reason::pin_incorrect:
    case Reason::pin_final_try:
    case Reason::pin_locked:
    case Reason::pin_expired:
    case Reason::pin_invalid:
    case Reason::token_absent:
    case Reason::token_removed:
    case Reason::token_not_supported:
    case Reason::driver_not_found:
    case Reason::not_recipient:
    case Reason::component_missing:
    case Reason::cert_not_found: return code;
    default: return Reason::container_invalid;
  }
}

}  // namespace

void decrypt_endpoint(http::Request& req, http::Response& res) {
  const http::Form form = http::Form::read(req);

  const http::FormPart* file = form.file("file");
  if (!file) return http::send_error(res, 400, "Sin archivo");
  // The PIN leaves the request body at once: the body may outlive the
  // handler, serving the opened content.
  const common::SecretCopy pin(req.body(), form.text("pin"));
  if (pin.value().empty()) return http::send_error(res, 400, "Sin PIN");
  const std::string_view data = file->data;
  if (!has_magic(data)) return http::send_error(res, 400, "No es un .encbox válido", Reason::container_invalid);

  common::TraceStep trace("decrypt_endpoint");
  size_t listed = 0;  // recipients in the header, for the log line
  try {
    // Everything that can be known from the file is checked before the
    // token is asked for anything: a container that can never open costs
    // no PIN try.
    common::TraceStep step("check_container");
    CheckedContainer checked = check_container(data);
    const ordered_json& recipients = header_recipients(checked.view.header);
    listed = recipients.size();
    if (!req.admit(res)) return;  // the rate budget, now that the input is checked

    step.next("list_slots_with_tokens");
    const token::inventory inv = token::list_slots_with_tokens();
    if (!inv.ok) return http::send_error(res, 500, inv.error(), inv.reason);

    // Every certificate of every slot, fingerprints normalised, as the
    // container reader matches.
    step.next("match_recipient");
    const std::vector<Candidate> candidates = collect_candidates(inv);
    const auto match = match_recipient(recipients, candidates);
    if (!match) return http::send_error(res, 403, "Tu token no figura entre los destinatarios", Reason::not_recipient);

    // Opened where it lies in the request body; nothing is sent before the
    // tag has verified.
    step.next("unwrap_and_open");
    const std::optional<std::span<char>> payload = writable_in(req.body(), checked.view.payload);
    if (!payload) throw std::runtime_error("el contenedor no está en el cuerpo de la solicitud");
    unwrap_and_open_in_place(*payload, checked.nonce, recipients[match->first], candidates[match->second], pin.value());

    std::optional<std::string> name = string_member(checked.view.header, "filename");
    if (!name || name->empty()) name = "descifrado";
    Attachment a;
    a.add_view(std::string_view(payload->data(), payload->size() - TAG_SIZE));
    send_from_body(req, res, std::move(a), *name);
  } catch (const OpenFailure& e) {
    send_open_failure(res, "[decrypt]", e, data.size(), listed, "decrypt_failed");
  } catch (const std::exception& e) {
    common::log_line("[decrypt] error: " + failure_kind(e) + " " + e.what());
    common::log_line(common::take_failure_trace(e));
    // A PIN fault is named as the signing endpoints name it, so the user
    // knows not to retry blindly; every other failure reads the same.
    const bool pin_fault = dynamic_cast<const token::PinError*>(&e) != nullptr;
    const token::SigningAnswer answer =
        pin_fault ? token::signing_answer(e) : token::SigningAnswer{DECRYPT_FAILED_TEXT, decrypt_failure_reason(e)};
    http::send_json(res, 400,
                    {{"ok", false},
                     {"error", answer.sentence},
                     {"error_code", "decrypt_failed"},
                     {"reason", reason_word(answer.reason, 400)}});
  }
}

namespace {
struct SealingTurns {
  std::mutex m;
  std::condition_variable cv;
  int open = 0, waiting = 0, peak = 0;
};
SealingTurns& sealing_turns() {
  static SealingTurns t;
  return t;
}
}  // namespace

SealingTurn::SealingTurn() {
  SealingTurns& t = sealing_turns();
  std::unique_lock<std::mutex> lock(t.m);
  ++t.waiting;
  t.cv.wait(lock, [&] { return t.open < MAX_SEALING_AT_ONCE; });
  --t.waiting;
  ++t.open;
  t.peak = std::max(t.peak, t.open);
}

SealingTurn::~SealingTurn() {
  SealingTurns& t = sealing_turns();
  {
    std::lock_guard<std::mutex> lock(t.m);
    --t.open;
  }
  t.cv.notify_one();
}

SealingTurn::Counts SealingTurn::counts() {
  SealingTurns& t = sealing_turns();
  std::lock_guard<std::mutex> lock(t.m);
  return {t.open, t.waiting, t.peak};
}

void send_open_failure(http::Response& res, const std::string& tag, const OpenFailure& e, size_t container_size,
                       size_t recipients, const char* error_code) {
  // The trace would name the step the failure left (the unwrap or the
  // content's check): it is dropped, and the line says what every such
  // failure says.
  (void)common::take_failure_trace(e);
  common::log_line(tag + " error: " + OPEN_FAILED_TEXT + " (" + std::to_string(container_size) + " bytes, " +
                   std::to_string(recipients) + (recipients == 1 ? " destinatario)" : " destinatarios)"));
  const ordered_json body = {{"ok", false},
                             {"error", DECRYPT_FAILED_TEXT},
                             {"error_code", error_code},
                             {"_debug", describe_failure(e)},
                             {"reason", reason_name(Reason::container_invalid)}};
  http::send_json(res, 400, body);
}

}  // namespace quelvar::encbox
