/*
 * Reads values out of PDF objects, X.509 structures and raw file bytes, and computes the digests
 * that signatures are compared with. read_byte_range validates the four numbers; read_gap_contents
 * and digest_of_ranges then slice the file by them without checking again, so it has to run first.
 * Both public digest functions go through digest_of_parts, which keeps their handling of
 * extendable-output digests the same.
 */
#include "helper/pdfsign/verify_read.hpp"

#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>

#include "helper/common/openssl_ptr.hpp"
#include "helper/common/utf8.hpp"

namespace quelvar::pdfsign::report {

bool is_pdf_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// ---- small readers ------------------------------------------------------------

std::optional<long long> integer_of(QPDFObjectHandle h) {
  if (h.isInteger()) return h.getIntValue();
  return std::nullopt;
}

std::optional<std::string> name_of(QPDFObjectHandle h) {
  if (h.isName()) return h.getName();
  return std::nullopt;
}

// Texts from the file go into JSON: only valid UTF-8 may pass.
std::string valid_utf8(const std::string& s) { return common::utf8_dropping_invalid(s); }

std::string utf8_of_pdf_string(QPDFObjectHandle h) {
  if (!h.isString()) return {};
  return valid_utf8(h.getUTF8Value());
}

// "D:YYYYMMDDHHmmSS+HH'mm'" as "YYYY-MM-DDTHH:MM:SS+HH:MM"; the raw text when
// it does not read so; null when absent.
ordered_json pdf_date_as_iso(QPDFObjectHandle h) {
  if (!h.isString()) return nullptr;
  std::string s = valid_utf8(h.getUTF8Value());
  std::string_view v = s;
  if (v.substr(0, 2) == "D:") v.remove_prefix(2);
  // Three outcomes: the digits, `fallback` when the text ends too early, or "" when a character is
  // not a digit, which makes the caller return the raw text. So "D:2024" gives
  // 2024-01-01T00:00:00+00:00, while "D:2024AB" comes back unchanged, prefix included.
  auto digits = [&](size_t at, size_t n, const char* fallback) -> std::string {
    if (v.size() < at + n) return fallback;
    for (size_t i = at; i < at + n; ++i)
      if (v[i] < '0' || v[i] > '9') return {};
    return std::string(v.substr(at, n));
  };
  std::string year = digits(0, 4, "");
  if (year.empty()) return s;
  std::string mon = digits(4, 2, "01"), day = digits(6, 2, "01"), hh = digits(8, 2, "00"), mm = digits(10, 2, "00"),
              ss = digits(12, 2, "00");
  if (mon.empty() || day.empty() || hh.empty() || mm.empty() || ss.empty()) return s;
  // A date without an offset is written as +00:00, just like one ending in Z.
  std::string offset = "+00:00";
  if (v.size() > 14) {
    char sign = v[14];
    if (sign == '+' || sign == '-') {
      std::string oh = digits(15, 2, "00");
      // The apostrophe after the hours is optional, so -03'00' and -0300 both give -03:00. With
      // it, the minutes start at 18 instead of 17.
      size_t at = 17;
      if (v.size() > at && v[at] == '\'') ++at;
      std::string om = digits(at, 2, "00");
      if (oh.empty() || om.empty()) return s;
      offset = std::string(1, sign) + oh + ":" + om;
    } else if (sign != 'Z') {
      return s;
    }
  }
  return year + "-" + mon + "-" + day + "T" + hh + ":" + mm + ":" + ss + offset;
}

std::string iso_of_asn1_time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test must come first: ASN1_TIME_to_tm takes null to mean the current time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string common_name_of(X509* cert) {
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  // Each search resumes after the index it is given, so -1 starts at the first entry and `last`
  // ends on the final commonName.
  int at = -1, last = -1;
  while ((at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) >= 0) last = at;
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return valid_utf8(out);
}

std::string der_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  // The encoder advances the pointer it writes through, so it gets a separate one. The first call
  // above only measured the length.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// ---- the signed ranges ----------------------------------------------------------
std::optional<ByteRange> read_byte_range(QPDFObjectHandle br, size_t file_size) {
  if (!br.isArray() || br.getArrayNItems() != 4) return std::nullopt;
  long long v[4];
  for (int i = 0; i < 4; ++i) {
    auto n = integer_of(br.getArrayItem(i));
    // Bounding each number by the file size first keeps the sums below from wrapping around.
    if (!n || *n < 0 || static_cast<unsigned long long>(*n) > file_size) return std::nullopt;
    v[i] = *n;
  }
  ByteRange r{static_cast<size_t>(v[0]), static_cast<size_t>(v[1]), static_cast<size_t>(v[2]),
              static_cast<size_t>(v[3])};
  // In a 1000-byte file, [0 400 600 300] passes: the second range may stop short of the end, as it
  // does when later revisions follow. [0 400 300 300] fails because the ranges overlap.
  if (r.a != 0 || r.a + r.b > r.c || r.c + r.d > file_size || r.b == 0) return std::nullopt;
  return r;
}

// The hexadecimal string between the two ranges, decoded: what validators
// read, whatever the dictionary's /Contents says. nullopt when the gap holds
// anything but that one string (unsigned bytes the reader would see).
std::optional<std::string> read_gap_contents(std::string_view pdf, const ByteRange& r) {
  std::string_view gap = pdf.substr(r.a + r.b, r.c - (r.a + r.b));
  size_t open = 0;
  while (open < gap.size() && is_pdf_space(gap[open])) ++open;
  size_t close = gap.size();
  while (close > open && is_pdf_space(gap[close - 1])) --close;
  // The length test also keeps one lone character from serving as both brackets. "<>" passes and
  // decodes to "".
  if (close - open < 2 || gap[open] != '<' || gap[close - 1] != '>') return std::nullopt;
  // One hexadecimal string and nothing else: bytes beside it would be unsigned.
  if (gap.substr(open + 1, close - open - 2).find_first_of("<>") != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve((close - open) / 2);
  // Holds the first digit of a pair, or -1 between pairs. White space may split a pair, and a last
  // odd digit is completed with 0: "<4A 6>" gives the bytes 4A and 60.
  int high = -1;
  for (size_t i = open + 1; i + 1 < close; ++i) {
    char ch = gap[i];
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (is_pdf_space(ch)) continue;
    else return std::string();  // not hexadecimal: read as no signature at all
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  if (high >= 0) out += static_cast<char>(high << 4);
  return out;
}

namespace {

// The digest of `parts`, one after the other; an extendable-output digest
// (SHAKE256, Ed448's) gives 512 bits, as CMS uses it.
std::optional<std::string> digest_of_parts(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  common::OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  for (std::string_view part : parts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if ((EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
    // An extendable-output digest has no length of its own, so one is asked for; 64 bytes fill
    // `out` exactly.
    n = 64;
    if (EVP_DigestFinalXOF(ctx.get(), out, n) != 1) return std::nullopt;
  } else if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::optional<std::string> digest_of_ranges(const EVP_MD* md, std::string_view pdf, const ByteRange& r) {
  return digest_of_parts(md, {pdf.substr(r.a, r.b), pdf.substr(r.c, r.d)});
}

std::optional<std::string> digest_of(const EVP_MD* md, std::string_view data) { return digest_of_parts(md, {data}); }

std::string octets(const ASN1_STRING* s) {
  if (!s) return {};
  // Copied by length, so zero bytes inside the value are kept.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}
}  // namespace quelvar::pdfsign::report
