/*
 * Builds the value of a Content-Disposition header from a stored file name. The name is first
 * reduced to a clean base name, then walked one UTF-8 sequence at a time to grow an ASCII fallback
 * and a percent-encoded form side by side. That walk advances by the sequence length without
 * testing for 0, so it depends on the cleaning step having dropped every invalid byte.
 */
#include "helper/http/download.hpp"

namespace quelvar::core {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len = 0;
  // Range of the second byte. Some lead bytes narrow it: E0 and F0 raise the floor to shut out
  // overlong forms, ED lowers the ceiling to shut out surrogates, F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut off at the end of the name is rejected without
  // reading past it.
  if (s.size() - i < len || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

bool attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`': case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The base name, valid UTF-8 without control characters.
std::string clean_name(std::string_view filename) {
  const size_t cut = filename.find_last_of("/\\");
  if (cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string out;
  for (size_t i = 0; i < filename.size();) {
    const size_t len = utf8_sequence(filename, i);
    if (len == 0) {
      // Only one byte is skipped, so a good character after a stray lead byte survives: C3 41
      // gives "A".
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(filename[i]);
    const bool control = len == 1 && (c < 0x20 || c == 0x7F);
    // C1 controls (U+0080..U+009F) as well.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(filename[i + 1]) < 0xA0;
    if (!control && !c1) out.append(filename.substr(i, len));
    i += len;
  }
  const size_t b = out.find_first_not_of(' ');
  out = b == std::string::npos ? std::string() : out.substr(b, out.find_last_not_of(' ') - b + 1);
  if (out.empty() || out == "." || out == "..") return "descarga";
  // A leading dot would save a hidden file on Unix (".pdf.encbox").
  if (out.front() == '.') return "descarga" + out;
  return out;
}

}  // namespace

std::string content_disposition(std::string_view filename) {
  static const char* const HEX = "0123456789ABCDEF";
  const std::string name = clean_name(filename);
  std::string fallback, encoded;
  for (size_t i = 0; i < name.size();) {
    const size_t len = utf8_sequence(name, i);
    const auto c = static_cast<unsigned char>(name[i]);
    fallback += (len > 1 || c == '"' || c == '\\' || c == '%') ? '_' : static_cast<char>(c);
    for (size_t k = 0; k < len; ++k) {
      const auto b = static_cast<unsigned char>(name[i + k]);
      if (attr_char(b)) {
        encoded += static_cast<char>(b);
      } else {
        // "ñ" is C3 B1: it becomes "%C3%B1" here and a single "_" in the fallback.
        encoded += '%';
        encoded += HEX[b >> 4];
        encoded += HEX[b & 0xF];
      }
    }
    i += len;
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace quelvar::core
