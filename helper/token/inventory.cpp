/*
 * Reads every token slot of the discovered PKCS#11 module into plain records and turns them into
 * JSON. list_slots_with_tokens loads the chosen module and passes each slot to read_slot, which
 * opens a session, stores a diagnostic entry and gathers certificates through read_certificate.
 * Trouble is kept as local as possible: a bad certificate leaves error text, an unreadable slot is
 * left out, and discovery or module failures, or having no slot to show, fail the whole inventory.
 * The module is released before the result is sorted and returned.
 */
#include "helper/token/inventory.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "helper/common/openssl_ptr.hpp"
#include "helper/common/availability.hpp"
#include "helper/common/base64.hpp"
#include "helper/common/text.hpp"
#include "helper/common/utf8.hpp"
#include "helper/common/log_line.hpp"
#include "helper/token/discovery.hpp"
#include "helper/common/json_null.hpp"
#include "helper/token/key_signing.hpp"
#include "helper/token/driver_diag.hpp"
#include "helper/token/messages.hpp"

namespace quelvar::token {

using common::or_null;
using nlohmann::ordered_json;

// ---- records -----------------------------------------------------------------

void to_json(ordered_json& j, const slot_entry& s) {
  j = ordered_json{
      {"slot_id", s.slot_id},
      {"label", s.label},
      {"serial", s.serial},
      {"has_cert", s.has_cert},
      {"certs", s.certs},
      {"cert_der_b64", s.cert_der ? ordered_json(common::base64_encode(*s.cert_der)) : ordered_json(nullptr)},
      {"common_name", s.common_name},
      {"fingerprint", or_null(s.fingerprint)},
  };
  // PIN state
  j["pin_state"] = s.pin_state;
  j["pin_count_low"] = s.pin_count_low;
  j["pin_final_try"] = s.pin_final_try;
  j["pin_locked"] = s.pin_locked;
}

void set_pin_state(slot_entry& s, CK_FLAGS token_flags) {
  s.pin_count_low = (token_flags & CKF_USER_PIN_COUNT_LOW) != 0;
  s.pin_final_try = (token_flags & CKF_USER_PIN_FINAL_TRY) != 0;
  s.pin_locked = (token_flags & CKF_USER_PIN_LOCKED) != 0;
  // Several flags can be set at once: with FINAL_TRY and COUNT_LOW both set, both booleans are
  // true and the word is "final_try", since the chain tests the gravest state first.
  s.pin_state = s.pin_locked ? "locked" : s.pin_final_try ? "final_try" : s.pin_count_low ? "count_low" : "ok";
}

void to_json(ordered_json& j, const slot_diag& d) {
  j = ordered_json{
      {"slot_id", d.slot_id},
      {"label", d.label},
      {"n_certs", d.n_certs},
      {"n_private_keys", d.n_private_keys},
      {"n_all_objects", d.n_all_objects},
  };
  if (!d.cert_read_errors.empty()) j["cert_read_errors"] = d.cert_read_errors;
}

std::string inventory::error() const {
  // A failure object without a string under "error" also yields an empty text, so `ok`, not this
  // text, tells success from failure.
  if (ok) return {};
  auto it = failure.find("error");
  return it != failure.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void to_json(ordered_json& j, const inventory& inv) {
  if (!inv.ok) {
    j = inv.failure;
    return;
  }
  j = ordered_json{
      {"ok", true},
      {"slots", inv.slots},
      {"dll", inv.dll},
      {"provider", or_null(inv.provider)},
      {"slots_diag", inv.slots_diag},
  };
}

size_t representative_index(const std::vector<cert_info>& certs) {
  // Indexes are sorted, not certificates, so the caller's order stays. For (expired), (valid,
  // cannot sign, 300 days) and (valid, can sign, 20 days) the order becomes 2, 1, 0 and the result
  // is 2: days count only between equals. An empty list would make order.front() undefined.
  std::vector<size_t> order(certs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const cert_info& x = certs[a];
    const cert_info& y = certs[b];
    if (x.expired != y.expired) return !x.expired;
    if (x.can_sign != y.can_sign) return x.can_sign;
    return x.days_remaining > y.days_remaining;
  });
  return order.front();
}

slot_entry make_slot_entry(CK_SLOT_ID slot_id, std::string label, std::string serial, std::vector<cert_info> certs) {
  slot_entry s;
  s.slot_id = slot_id;
  s.label = std::move(label);
  s.serial = std::move(serial);
  s.has_cert = !certs.empty();
  if (!certs.empty()) {
    s.cert_der = certs[representative_index(certs)].cert_der;
    s.common_name = certs.front().common_name;
    s.fingerprint = certs.front().fingerprint;
  }
  // Moved last, because the representative's DER, the name and the fingerprint are all read from
  // `certs` above.
  s.certs = std::move(certs);
  return s;
}

// ---- the inventory -------------------------------------------------------------

namespace {

std::int64_t now_utc() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

inventory failed_with(Reason reason, ordered_json object) {
  inventory inv;
  inv.reason = reason;
  inv.failure = std::move(object);
  return inv;
}

inventory failed(Reason reason, const std::string& error) {
  return failed_with(reason, ordered_json{{"ok", false}, {"error", error}});
}

std::int64_t count_or_minus_one(const Session& s, const Template& tmpl) {
  // A count that fails becomes -1, distinct from 0 for a search that found nothing, and does not
  // stop the slot from being read.
  try {
    return static_cast<std::int64_t>(s.find_objects(tmpl).size());
  } catch (...) {
    return -1;
  }
}

// One certificate object: appended to `certs`, or its trouble to `errors`.
void read_certificate(const Session& s, CK_OBJECT_HANDLE obj, CK_SLOT_ID slot, const std::string& token_label,
                      std::int64_t now, std::vector<cert_info>& certs, std::vector<std::string>& errors) {
  try {
    Bytes value;
    try {
      value = s.attribute(obj, CKA_VALUE);
    } catch (const std::exception& e) {
      errors.push_back(std::string("CKA_VALUE: ") + e.what());
    }
    // A read that throws leaves `value` empty and so records two entries, the exception's text and
    // this one; a read that returns no bytes records just this one.
    if (value.empty()) {
      errors.push_back("CKA_VALUE vacío o ilegible");
      return;
    }
    Bytes label, id;
    detail::quietly([&] { label = s.attribute(obj, CKA_LABEL); });
    detail::quietly([&] { id = s.attribute(obj, CKA_ID); });
    cert_info c;
    try {
      c = cert_info_from_der(value, now);
    } catch (const CertDecodeError& e) {
      errors.push_back(std::string("parse: CertDecodeError: ") + e.what());
      common::log_line("Cert parse error en slot " + std::to_string(slot) + ": " + e.what());
      return;
    }
    c.slot_id = slot;
    c.token_label = token_label;
    c.cka_id = id;
    // Label bytes come from the token and need not be UTF-8, while nlohmann's dump throws on
    // invalid UTF-8 by default; hence the filter before the label can reach the JSON.
    c.cert_label = common::trim(
        common::utf8_dropping_invalid(std::string_view(reinterpret_cast<const char*>(label.data()), label.size())));
    certs.push_back(std::move(c));
  } catch (const std::exception& e) {
    errors.push_back("outer: " + describe_failure(e));
  }
}

// Reads one slot into `inv`; a slot that cannot be opened adds nothing.
void read_slot(const Module& m, CK_SLOT_ID slot, std::int64_t now, inventory& inv) {
  TokenInfo ti;
  std::optional<Session> session;
  std::vector<CK_OBJECT_HANDLE> objects;
  try {
    ti = m.token_info(slot);
    session.emplace(m.open_session(slot, false));
    objects = session->find_objects(class_template(CKO_CERTIFICATE));
  } catch (...) {
    return;
  }
  const std::string label = common::trim(ti.label);
  slot_diag diag;
  diag.slot_id = slot;
  diag.label = label;
  diag.n_certs = static_cast<std::int64_t>(objects.size());
  // An empty template matches every object the session can see. No login happens here, and PKCS#11
  // hides private objects until one does, so 0 private keys does not prove that the token holds
  // none.
  diag.n_all_objects = count_or_minus_one(*session, {});
  diag.n_private_keys = count_or_minus_one(*session, class_template(CKO_PRIVATE_KEY));
  inv.slots_diag.push_back(diag);
  const size_t diag_index = inv.slots_diag.size() - 1;

  try {
    std::vector<cert_info> certs;
    std::vector<std::string> errors;
    for (CK_OBJECT_HANDLE obj : objects) read_certificate(*session, obj, slot, label, now, certs, errors);
    // The limit counts messages, not certificates: three certificates whose value reads throw
    // leave six entries, cut here to five.
    if (errors.size() > MAX_CERT_READ_ERRORS) errors.resize(MAX_CERT_READ_ERRORS);
    inv.slots_diag[diag_index].cert_read_errors = std::move(errors);
    // Closing comes before the push, so a close that throws leaves the slot out as well.
    session->close();
    inv.slots.push_back(make_slot_entry(slot, label, common::trim(ti.serial_number), std::move(certs)));
    set_pin_state(inv.slots.back(), ti.flags);
  } catch (...) {
    // the slot is left out; its diagnostic entry stays
  }
}

}  // namespace

inventory list_slots_with_tokens() {
  if (!common::PKCS11_OK())
    return failed(Reason::component_missing, std::string(common::PKCS11_LAYER_NAME) + " no instalado");
  DllChoice choice;
  try {
    choice = find_dll_with_token(true);
  } catch (const std::exception& e) {
    return failed(reason_of(e), describe_failure(e));
  }
  if (!choice.dll) {
    ordered_json missing = missing_driver_error();
    // The reason is taken in its own statement because the next one moves `missing` away, and C++
    // does not fix the order in which arguments are evaluated.
    const Reason reason = missing_driver_reason(missing);
    return failed_with(reason, std::move(missing));
  }

  std::optional<Module> module;
  std::vector<CK_SLOT_ID> slots;
  // Sessions are closed slot by slot before the module is released. The reset at the end makes a
  // second call do nothing, which the catch below relies on: it may run after a load that failed,
  // with `module` still empty, or after the normal release.
  auto release = [&] {
    if (!module) return;
    for (CK_SLOT_ID slot : slots) detail::quietly([&] { module->close_all_sessions(slot); });
    detail::quietly([&] { module->release(); });
    module.reset();
  };
  try {
    module.emplace(Module::load(*choice.dll));
    slots = module->slots_with_token();
    if (slots.empty()) {
      release();
      return failed(Reason::token_absent, NO_TOKEN_MESSAGE);
    }
    // One instant serves all slots, so every certificate's expiry is judged against the same time.
    const std::int64_t now = now_utc();
    inventory inv;
    for (CK_SLOT_ID slot : slots) read_slot(*module, slot, now, inv);
    release();
    // Slots 0 (no certificate), 1 (no certificate) and 2 (certificate) come out as 2, 0, 1.
    std::stable_sort(inv.slots.begin(), inv.slots.end(), [](const slot_entry& a, const slot_entry& b) {
      if (a.has_cert != b.has_cert) return a.has_cert;
      return a.slot_id < b.slot_id;
    });
    // Tokens were present but no slot could be read; this is reported like an absent token, and
    // the diagnostic entries are not passed on.
    if (inv.slots.empty()) return failed(Reason::token_absent, NO_TOKEN_MESSAGE);
    inv.ok = true;
    inv.dll = *choice.dll;
    if (choice.prov) inv.provider = choice.prov->name;
    return inv;
  } catch (const std::exception& e) {
    release();
    return failed(reason_of(e), describe_failure(e));
  }
}

}  // namespace quelvar::token
