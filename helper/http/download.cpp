#include "helper/http/download.hpp"

#include "helper/common/utf8.hpp"

namespace quelvar::http {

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

// Characters that show nothing, or change how the rest is shown: format
// characters (Unicode category Cf: bidirectional overrides and isolates,
// zero-width spaces and joiners, the byte-order mark, tags), the other
// default-ignorable code points (variation selectors, the Hangul fillers,
// the combining grapheme joiner) and the line and paragraph separators.
// A name made with them can read "factura.pdf" and be "factura\u202Efdp.exe".
bool invisible(char32_t c) {
  struct Range {
    char32_t from, to;
  };
  static constexpr Range RANGES[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const Range& r : RANGES)
    if (c >= r.from && c <= r.to) return true;
  return false;
}

// Spaces other than the blank (no-break, wide, thin, ideographic): each
// becomes a blank.
bool other_space(char32_t c) {
  return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Names Windows keeps for devices, with or without an extension ("nul.txt"
// opens the null device).
bool reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& ch : stem)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

// The longest name a download gets, in UTF-8 bytes (what file systems allow).
constexpr size_t MAX_NAME_BYTES = 255;
// An extension longer than this is part of the name when it is cut.
constexpr size_t MAX_KEPT_EXTENSION = 32;

// The first `n` bytes of UTF-8 text, not cutting a character.
std::string_view utf8_head(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The name a download is saved under: the base name (after the last "/" or
// "\\"), valid UTF-8 without control or invisible characters, runs of
// blanks as one, no blank or dot at the end (Windows drops them), none of
// the characters Windows forbids, at most 255 bytes with its extension
// kept, and never a hidden file or a device name.
std::string clean_name(std::string_view filename) {
  const size_t cut = filename.find_last_of("/\\");
  if (cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string out;
  for (size_t i = 0; i < filename.size();) {
    const common::CodePoint cp = common::utf8_code_point(filename, i);
    if (cp.length == 0) {
      ++i;
      continue;
    }
    const char32_t c = cp.value;
    const std::string_view bytes = filename.substr(i, cp.length);
    i += cp.length;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || invisible(c)) continue;
    if (c == ' ' || other_space(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') {
      out += '_';
      continue;
    }
    out.append(bytes);
  }
  auto trim_end = [](std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  };
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  trim_end(out);
  if (out.empty()) return "descarga";
  // A leading dot would save a hidden file on Unix (".pdf.encbox").
  if (out.front() == '.') out = "descarga" + out;
  else if (reserved_device_name(out)) out = "_" + out;
  if (out.size() > MAX_NAME_BYTES) {
    const size_t dot = out.rfind('.');
    const bool keep = dot != std::string::npos && dot > 0 && out.size() - dot <= MAX_KEPT_EXTENSION;
    const std::string extension = keep ? out.substr(dot) : std::string();
    std::string stem(
        utf8_head(std::string_view(out).substr(0, keep ? dot : out.size()), MAX_NAME_BYTES - extension.size()));
    trim_end(stem);
    out = stem + extension;
  }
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

}  // namespace quelvar::http
