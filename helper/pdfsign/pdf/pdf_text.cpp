/*
 * Turns bytes, text, times and numbers into the spellings that PDF syntax accepts. Each function
 * is stateless and returns a new string. Text strings build on the two lower encoders: ASCII goes
 * out through the literal form, anything else through the hex form. Nothing here throws on bad
 * input by itself; malformed UTF-8 and non-finite numbers have fallbacks.
 */
#include "helper/pdfsign/pdf/pdf_text.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "helper/common/local_time.hpp"
#include "helper/common/utf8.hpp"

namespace quelvar::pdf {

std::string pdf_literal(std::string_view bytes) {
  std::string out = "(";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '(' || c == ')') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Backslash, three octal digits and the terminating zero fill the five bytes. The fixed
      // width keeps a digit that follows from being read as part of the escape.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += ')';
  return out;
}

std::string pdf_hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "<";
  out.reserve(bytes.size() * 2 + 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  out += '>';
  return out;
}

std::string pdf_text_string(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8)
    if (c >= 0x80) ascii = false;
  if (ascii) return pdf_literal(utf8);
  std::u32string cps;
  if (auto decoded = common::decode_utf8(utf8)) {
    cps = std::move(*decoded);
  } else {
    // Not UTF-8: keep the bytes as Latin-1 characters.
    for (unsigned char c : utf8) cps.push_back(c);
  }
  std::string be = "\xFE\xFF";
  auto put16 = [&be](unsigned v) {
    be += static_cast<char>((v >> 8) & 0xFF);
    be += static_cast<char>(v & 0xFF);
  };
  for (char32_t cp : cps) {
    if (cp >= 0x10000) {
      // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      put16(0xD800 + (cp >> 10));
      put16(0xDC00 + (cp & 0x3FF));
    } else {
      put16(cp);
    }
  }
  return pdf_hex(be);
}

std::optional<std::string> utf8_to_latin1(std::string_view utf8) {
  const std::optional<std::u32string> cps = common::decode_utf8(utf8);
  if (!cps) return std::nullopt;
  std::string out;
  out.reserve(cps->size());
  for (char32_t cp : *cps)
    if (cp <= 0xFF) out += static_cast<char>(cp);
  return out;
}

std::string pdf_date(std::time_t when) {
  const std::tm tm = common::local_time(when);
  long off = common::utc_offset_minutes(when);
  char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the division works on a positive offset: -210 minutes
  // becomes -03'30'.
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld'", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

std::string stamp_date(std::time_t when) {
  const std::tm tm = common::local_time(when);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
  return buf;
}

std::string pdf_number(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  // 12.5 prints as 12.5000 and trims to 12.5; -0.00001 trims to -0, which is returned as 0.
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0" || s.empty()) return std::string(1, '0');
  return s;
}

}  // namespace quelvar::pdf
