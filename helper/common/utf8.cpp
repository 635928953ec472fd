/*
 * Decodes and repairs UTF-8 text. One function judges the bytes at an offset, and the others walk
 * the text with it, advancing by the length it reports. Length 0 marks a bad byte, and each walk
 * must then stop or step over that byte itself, or it would never advance. They differ in that
 * answer: report the offset, give up, drop the byte or convert it.
 */
#include "helper/common/utf8.hpp"

namespace quelvar::common {

CodePoint utf8_code_point(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  if (at >= n) return {};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    // The mask keeps the payload bits of the lead. For "ñ", C3 B1, that is 3, and the loop below
    // makes (3 << 6) | 0x31 = 0xF1.
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};  // a continuation byte, C0, C1 (always overlong) or F5 to FF
  }
  // `at` is below n, so the subtraction cannot wrap; passing this test keeps the reads below
  // inside the text.
  if (n - at < length) return {};
  // Only the second byte has a narrowed range: E0 80 80 is refused here, though the loop would
  // take both 80s.
  if (byte(at + 1) < lo || byte(at + 1) > hi) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(at + k);
    if (c < 0x80 || c > 0xBF) return {};
    value = (value << 6) | (c & 0x3Fu);
  }
  return {value, length};
}

std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = utf8_code_point(text, i);
    if (cp.length == 0) return i;
    i += cp.length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so this is always enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = utf8_code_point(text, i);
    if (cp.length == 0) return std::nullopt;
    out += cp.value;
    i += cp.length;
  }
  return out;
}

std::string utf8_dropping_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = utf8_code_point(text, i);
    if (cp.length == 0) {
      // Skips one byte, not the length the lead announced, so in E2 41 the "A" survives.
      ++i;
      continue;
    }
    out.append(text.substr(i, cp.length));
    i += cp.length;
  }
  return out;
}

std::string utf8_or_latin1(std::string_view text) {
  if (first_invalid_utf8(text) == std::string_view::npos) return std::string(text);
  // Valid sequences are kept; each byte that starts none is one Latin-1
  // character, so a name partly in each keeps both parts.
  std::string out;
  // A converted byte grows to two, so twice the size is the most needed.
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = utf8_code_point(text, i);
    if (cp.length != 0) {
      out.append(text.substr(i, cp.length));
      i += cp.length;
      continue;
    }
    // The byte is 0x80 or above, since ASCII always decodes. F1 becomes C0 | 3 = C3 and 80 | 31 =
    // B1, "ñ".
    const auto c = static_cast<unsigned char>(text[i++]);
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace quelvar::common
