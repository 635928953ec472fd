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

using core::or_null;
using nlohmann::ordered_json;

// ---- small text helpers ------------------------------------------------------

std::string hex_lower(const Bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string fp_of_cert(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 no disponible");
  return hex_lower(Bytes(md, md + len));
}

std::string fp_normalize(const std::optional<std::string>& fp) {
  if (!fp || fp->empty()) return {};
  std::string out;
  for (char c : *fp) {
    if (c == ':' || c == ' ' || c == '-' || c == '.') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

bool fp_matches(const std::string& fingerprint, const std::string& given) {
  const std::string a = fp_normalize(fingerprint);
  const std::string b = fp_normalize(given);
  if (b.empty()) return false;
  return a == b || (b.size() >= 32 && a.size() >= 32 && a.compare(0, 32, b, 0, 32) == 0);
}

// ---- certificate decoding ----------------------------------------------------

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// The first OpenSSL error this step raised as text, clearing the queue. Each
// step starts on an empty queue (fresh_errors), so an error another
// component left behind on this thread never stands in for the reason.
void fresh_errors() { ERR_clear_error(); }

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += std::string(" (") + buf + ")";
  }
  ERR_clear_error();
  return text;
}

std::string asn1_text(const ASN1_STRING* s, const char* what) {
  fresh_errors();
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) throw CertDecodeError(openssl_error(what));
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Value of the last attribute of type `nid` in the name; empty when absent.
std::string name_attribute(const X509_NAME* name, int nid, const char* what) {
  std::string value;
  for (int i = 0, n = X509_NAME_entry_count(name); i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == nid) value = asn1_text(X509_NAME_ENTRY_get_data(e), what);
  }
  return value;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Moment {
  std::int64_t epoch;  // seconds since 1970, UTC
  std::string iso;     // YYYY-MM-DDTHH:MM:SS+00:00
};

Moment asn1_moment(const ASN1_TIME* t, const char* what) {
  struct tm tm {};
  fresh_errors();
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) throw CertDecodeError(openssl_error(what));
  const std::int64_t year = std::int64_t{tm.tm_year} + 1900;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", static_cast<long long>(year), tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return {days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, buf};
}

// Decodes one extension. nullptr when it is absent; throws when it is
// present but cannot be decoded, or occurs more than once.
void* extension(X509* x, int nid, const char* what) {
  int crit = 0;
  fresh_errors();
  void* ext = X509_get_ext_d2i(x, nid, &crit, nullptr);
  if (!ext && crit != -1) throw CertDecodeError(openssl_error(what));
  return ext;
}

std::string first_rfc822_name(X509* x) {
  auto* names = static_cast<GENERAL_NAMES*>(extension(x, NID_subject_alt_name, "subjectAltName ilegible"));
  if (!names) return {};
  std::string email;
  for (int i = 0, n = sk_GENERAL_NAME_num(names); i < n; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_EMAIL) {
      email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                   static_cast<size_t>(ASN1_STRING_length(g->d.rfc822Name)));
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return email;
}

bool key_usage_allows_signing(X509* x) {
  auto* ku = static_cast<ASN1_BIT_STRING*>(extension(x, NID_key_usage, "keyUsage ilegible"));
  if (!ku) return true;
  // digitalSignature (bit 0) or nonRepudiation / contentCommitment (bit 1)
  bool can = ASN1_BIT_STRING_get_bit(ku, 0) || ASN1_BIT_STRING_get_bit(ku, 1);
  ASN1_BIT_STRING_free(ku);
  return can;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t now_utc() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

cert_info cert_info_from_der(const Bytes& der, std::int64_t now) {
  fresh_errors();
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw CertDecodeError(openssl_error("DER no es un certificado X.509"));
  // The fingerprint and the Base64 cover the whole value: bytes after the
  // certificate would make them describe something else.
  if (p != der.data() + der.size())
    throw CertDecodeError("DER con " + std::to_string(der.data() + der.size() - p) +
                          " byte(s) de más tras el certificado X.509");
  X509* x = cert.get();

  cert_info c;
  const X509_NAME* subject = X509_get_subject_name(x);
  const X509_NAME* issuer = X509_get_issuer_name(x);
  c.common_name = name_attribute(subject, NID_commonName, "commonName ilegible");
  c.issuer_cn = name_attribute(issuer, NID_commonName, "commonName del emisor ilegible");
  c.cuit = name_attribute(subject, NID_serialNumber, "serialNumber ilegible");
  if (c.cuit.rfind("CUIT ", 0) == 0) c.cuit.erase(0, 5);
  c.email = name_attribute(subject, NID_pkcs9_emailAddress, "emailAddress ilegible");
  std::string san_email = first_rfc822_name(x);
  if (c.email.empty()) c.email = san_email;
  c.can_sign = key_usage_allows_signing(x);

  fresh_errors();
  std::unique_ptr<BIGNUM, BnFree> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  if (!serial) throw CertDecodeError(openssl_error("número de serie ilegible"));
  char* dec = BN_bn2dec(serial.get());
  if (!dec) throw CertDecodeError(openssl_error("número de serie ilegible"));
  c.serial_number = dec;
  OPENSSL_free(dec);

  Moment from = asn1_moment(X509_get0_notBefore(x), "notBefore ilegible");
  Moment to = asn1_moment(X509_get0_notAfter(x), "notAfter ilegible");
  c.valid_from = from.iso;
  c.valid_to = to.iso;
  c.expired = to.epoch < now;
  c.not_yet_valid = from.epoch > now;
  c.days_remaining = floor_div(to.epoch - now, 86400);
  c.expiring_soon = !c.expired && c.days_remaining <= 30;

  c.fingerprint = fp_of_cert(der);
  c.cert_der_b64 = common::base64_encode(der);
  c.key_type = key_type_of_cert(der);
  return c;
}

// ---- records -----------------------------------------------------------------

void to_json(ordered_json& j, const cert_info& c) {
  j = ordered_json{
      {"slot_id", c.slot_id},
      {"token_label", c.token_label},
      {"cka_id_hex", c.cka_id_hex},
      {"cert_label", c.cert_label},
      {"common_name", c.common_name},
      {"issuer_cn", c.issuer_cn},
      {"cuit", c.cuit},
      {"email", c.email},
      {"serial_number", c.serial_number},
      {"fingerprint", c.fingerprint},
      {"cert_der_b64", c.cert_der_b64},
      {"valid_from", c.valid_from},
      {"valid_to", c.valid_to},
      {"expired", c.expired},
      {"not_yet_valid", c.not_yet_valid},
      {"expiring_soon", c.expiring_soon},
      {"days_remaining", c.days_remaining},
      {"can_sign", c.can_sign},
  };
  j["key_type"] = c.key_type;
}

void to_json(ordered_json& j, const slot_entry& s) {
  j = ordered_json{
      {"slot_id", s.slot_id},
      {"label", s.label},
      {"serial", s.serial},
      {"has_cert", s.has_cert},
      {"certs", s.certs},
      {"cert_der_b64", or_null(s.cert_der_b64)},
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
    s.cert_der_b64 = certs[representative_index(certs)].cert_der_b64;
    s.common_name = certs.front().common_name;
    s.fingerprint = certs.front().fingerprint;
  }
  s.certs = std::move(certs);
  return s;
}

// ---- the inventory -------------------------------------------------------------

namespace {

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
      core::log_line("Cert parse error en slot " + std::to_string(slot) + ": " + e.what());
      return;
    }
    c.slot_id = slot;
    c.token_label = token_label;
    c.cka_id_hex = hex_lower(id);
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
  diag.n_all_objects = count_or_minus_one(*session, {});
  diag.n_private_keys = count_or_minus_one(*session, class_template(CKO_PRIVATE_KEY));
  inv.slots_diag.push_back(diag);
  const size_t diag_index = inv.slots_diag.size() - 1;

  try {
    std::vector<cert_info> certs;
    std::vector<std::string> errors;
    for (CK_OBJECT_HANDLE obj : objects) read_certificate(*session, obj, slot, label, now, certs, errors);
    if (errors.size() > MAX_CERT_READ_ERRORS) errors.resize(MAX_CERT_READ_ERRORS);
    inv.slots_diag[diag_index].cert_read_errors = std::move(errors);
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
    const Reason reason = missing_driver_reason(missing);
    return failed_with(reason, std::move(missing));
  }

  std::optional<Module> module;
  std::vector<CK_SLOT_ID> slots;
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
    const std::int64_t now = now_utc();
    inventory inv;
    for (CK_SLOT_ID slot : slots) read_slot(*module, slot, now, inv);
    release();
    std::stable_sort(inv.slots.begin(), inv.slots.end(), [](const slot_entry& a, const slot_entry& b) {
      if (a.has_cert != b.has_cert) return a.has_cert;
      return a.slot_id < b.slot_id;
    });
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
