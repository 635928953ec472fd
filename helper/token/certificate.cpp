/*
 * Decodes one DER certificate into a flat record of texts, flags and day counts, and writes that
 * record as JSON. cert_info_from_der drives the local helpers in turn: names, extensions, serial
 * and validity come from the parsed certificate, then the fingerprint and key kind from the raw
 * bytes. A part that cannot be read ends the decoding with CertDecodeError, so no half-filled
 * record is returned. The helpers share OpenSSL's per-thread error queue, which is why each clears
 * it before its own calls. The validity flags are measured against a time the caller passes in,
 * not a clock read here.
 */
#include "helper/token/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "helper/common/base64.hpp"
#include "helper/common/openssl_ptr.hpp"
#include "helper/common/utf8.hpp"
#include "helper/token/key_signing.hpp"

namespace quelvar::token {

using nlohmann::ordered_json;

// ---- small text helpers ------------------------------------------------------

std::string hex_lower(const Bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) {
    // High half first, so 0x0A becomes "0a" and the text stays in byte order.
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string fp_of_cert(const Bytes& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failure here says nothing about the certificate, hence a plain runtime_error and not
  // CertDecodeError.
  if (!EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 no disponible");
  return hex_lower(Bytes(md, md + len));
}

std::string fp_normalize(const std::optional<std::string>& fp) {
  if (!fp || fp->empty()) return {};
  std::string out;
  for (char c : *fp) {
    if (c == ':' || c == ' ' || c == '-' || c == '.') continue;
    // Adding 32 lowers ASCII letters whatever the locale: "AB:C1-0F" ends as "abc10f".
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

bool fp_matches(const std::string& fingerprint, const std::string& given) {
  const std::string a = fp_normalize(fingerprint);
  const std::string b = fp_normalize(given);
  // A value made only of separators, such as "--", normalises to nothing; without this test it
  // would equal an empty fingerprint.
  if (b.empty()) return false;
  // Below 32 digits only full equality counts, so a 10-digit prefix names no certificate.
  return a == b || (b.size() >= 32 && a.size() >= 32 && a.compare(0, 32, b, 0, 32) == 0);
}

// ---- certificate decoding ----------------------------------------------------

namespace {

// The first OpenSSL error this step raised as text, clearing the queue. Each
// step starts on an empty queue (fresh_errors), so an error another
// component left behind on this thread never stands in for the reason.
void fresh_errors() { ERR_clear_error(); }

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  // Code 0 means an empty queue, as when asn1_moment is given a null time; the text is then `what`
  // alone.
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
  // The explicit length keeps a zero byte inside the value from cutting it short. The buffer
  // belongs to this function and is freed once copied.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Value of the last attribute of type `nid` in the name; empty when absent.
std::string name_attribute(const X509_NAME* name, int nid, const char* what) {
  std::string value;
  for (int i = 0, n = X509_NAME_entry_count(name); i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    // Each match overwrites the one before, which makes the last one win. Each is also decoded, so
    // an unreadable earlier attribute still throws.
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == nid) value = asn1_text(X509_NAME_ENTRY_get_data(e), what);
  }
  return value;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January 1970 belongs to year
  // 1969.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For 1970-01-01: (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// One instant in two forms: epoch for comparing and subtracting, iso for the record.
struct Moment {
  std::int64_t epoch;  // seconds since 1970, UTC
  std::string iso;     // YYYY-MM-DDTHH:MM:SS+00:00
};

Moment asn1_moment(const ASN1_TIME* t, const char* what) {
  struct tm tm {};
  fresh_errors();
  // The null test has to come first: ASN1_TIME_to_tm reads a null time as the current one, so a
  // missing date would pass as now.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) throw CertDecodeError(openssl_error(what));
  const std::int64_t year = std::int64_t{tm.tm_year} + 1900;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00", static_cast<long long>(year), tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fields are UTC, so the seconds are computed directly; mktime would take them as local
  // time.
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return {days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, buf};
}

// Decodes one extension. nullptr when it is absent; throws when it is
// present but cannot be decoded, or occurs more than once.
void* extension(X509* x, int nid, const char* what) {
  int crit = 0;
  fresh_errors();
  void* ext = X509_get_ext_d2i(x, nid, &crit, nullptr);
  // OpenSSL sets crit to -1 when the extension is absent, -2 when it is repeated, and 0 or 1 when
  // it was found but did not decode. The caller frees a non-null result with the function for its
  // type.
  if (!ext && crit != -1) throw CertDecodeError(openssl_error(what));
  return ext;
}

std::string first_rfc822_name(X509* x) {
  auto* names = static_cast<GENERAL_NAMES*>(extension(x, NID_subject_alt_name, "subjectAltName ilegible"));
  if (!names) return {};
  std::string email;
  for (int i = 0, n = sk_GENERAL_NAME_num(names); i < n; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    // Other kinds of name, such as DNS names or URIs, are passed over.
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
  // Without the extension the key's use is unrestricted, so signing is allowed.
  if (!ku) return true;
  // digitalSignature (bit 0) or nonRepudiation / contentCommitment (bit 1)
  bool can = ASN1_BIT_STRING_get_bit(ku, 0) || ASN1_BIT_STRING_get_bit(ku, 1);
  ASN1_BIT_STRING_free(ku);
  return can;
}

// Division rounded down, where C++ rounds towards zero. One second after expiry, -1 / 86400 gives
// 0, but this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

cert_info cert_info_from_der(const Bytes& der, std::int64_t now) {
  fresh_errors();
  const unsigned char* p = der.data();
  // d2i_X509 moves p past the bytes it consumed, which the check for trailing bytes below relies
  // on.
  common::OpensslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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
  // Searching back from position 0 tests the start only: "CUIT 123" becomes "123", and other
  // values stay as they are.
  if (c.cuit.rfind("CUIT ", 0) == 0) c.cuit.erase(0, 5);
  c.email = name_attribute(subject, NID_pkcs9_emailAddress, "emailAddress ilegible");
  // Read even when the subject already has an address, so an undecodable subjectAltName fails
  // every certificate that has one.
  std::string san_email = first_rfc822_name(x);
  if (c.email.empty()) c.email = san_email;
  c.can_sign = key_usage_allows_signing(x);

  fresh_errors();
  // Serials may be longer than 64 bits, so the number goes through a BIGNUM to decimal text.
  common::OpensslPtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  if (!serial) throw CertDecodeError(openssl_error("número de serie ilegible"));
  char* dec = BN_bn2dec(serial.get());
  if (!dec) throw CertDecodeError(openssl_error("número de serie ilegible"));
  c.serial_number = dec;
  OPENSSL_free(dec);

  Moment from = asn1_moment(X509_get0_notBefore(x), "notBefore ilegible");
  Moment to = asn1_moment(X509_get0_notAfter(x), "notAfter ilegible");
  c.valid_from = from.iso;
  c.valid_to = to.iso;
  // Both comparisons are strict: in the very second of notBefore or notAfter the certificate is
  // still valid.
  c.expired = to.epoch < now;
  c.not_yet_valid = from.epoch > now;
  c.days_remaining = floor_div(to.epoch - now, 86400);
  // Days are whole, so 30 days and 23 hours left counts as 30 and is soon, while a full 31 days is
  // not.
  c.expiring_soon = !c.expired && c.days_remaining <= 30;

  c.fingerprint = fp_of_cert(der);
  c.cert_der = der;
  c.key_type = key_type_of_cert(der);
  return c;
}

// ---- the record ----------------------------------------------------------------

std::string der_base64(const cert_info& c) { return common::base64_encode(c.cert_der); }

void to_json(ordered_json& j, const cert_info& c) {
  // ordered_json keeps insertion order, so the members are written as listed here and key_type
  // comes last.
  j = ordered_json{
      {"slot_id", c.slot_id},
      {"token_label", c.token_label},
      {"cka_id_hex", hex_lower(c.cka_id)},
      {"cert_label", c.cert_label},
      {"common_name", c.common_name},
      {"issuer_cn", c.issuer_cn},
      {"cuit", c.cuit},
      {"email", c.email},
      {"serial_number", c.serial_number},
      {"fingerprint", c.fingerprint},
      {"cert_der_b64", der_base64(c)},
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

}  // namespace quelvar::token
