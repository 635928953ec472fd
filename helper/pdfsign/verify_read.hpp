// The report's readers: values out of qpdf's objects and out of the file's
// bytes (dates, names, texts made valid UTF-8, the signed ranges and the
// signature value between them), and the digests of the signed ranges.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <qpdf/QPDFObjectHandle.hh>

#include <optional>
#include <string>
#include <string_view>

namespace quelvar::pdfsign::report {

using nlohmann::ordered_json;

bool is_pdf_space(char c);

std::optional<long long> integer_of(QPDFObjectHandle h);
std::optional<std::string> name_of(QPDFObjectHandle h);
// Texts from the file go into JSON: only valid UTF-8 may pass.
std::string valid_utf8(const std::string& s);
std::string utf8_of_pdf_string(QPDFObjectHandle h);
// "D:YYYYMMDDHHmmSS+HH'mm'" as "YYYY-MM-DDTHH:MM:SS+HH:MM"; the raw text when
// it does not read so; null when absent.
ordered_json pdf_date_as_iso(QPDFObjectHandle h);
// "YYYY-MM-DDTHH:MM:SS+00:00"; "" when unreadable.
std::string iso_of_asn1_time(const ASN1_TIME* t);
// The last commonName of the subject, valid UTF-8; "" when none.
std::string common_name_of(X509* cert);
std::string der_of(X509* cert);
std::string octets(const ASN1_STRING* s);

struct ByteRange {
  size_t a = 0, b = 0, c = 0, d = 0;  // [a, a+b) and [c, c+d)
  size_t end() const { return c + d; }
};

// /ByteRange as four integers inside the file, in order, starting at 0.
std::optional<ByteRange> read_byte_range(QPDFObjectHandle br, size_t file_size);

// The hexadecimal string between the two ranges, decoded: what validators
// read, whatever the dictionary's /Contents says. nullopt when the gap holds
// anything but that one string (unsigned bytes the reader would see); "" when
// the string is not hexadecimal.
std::optional<std::string> read_gap_contents(std::string_view pdf, const ByteRange& r);

std::optional<std::string> digest_of_ranges(const EVP_MD* md, std::string_view pdf, const ByteRange& r);
std::optional<std::string> digest_of(const EVP_MD* md, std::string_view data);

}  // namespace quelvar::pdfsign::report
