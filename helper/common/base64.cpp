/*
 * Converts between bytes and padded Base64 text, three bytes to four characters at a time. Both
 * directions pack a group into a 24-bit number and cut it up again. Decoding stops at the first
 * fault, so a failed call gives no partial result.
 */
#include "helper/common/base64.hpp"

#include <cstdint>

namespace quelvar::common {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> data) {
  std::string out;
  // Rounded up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t bits = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += ALPHABET[bits >> 18];
    out += ALPHABET[(bits >> 12) & 0x3F];
    out += ALPHABET[(bits >> 6) & 0x3F];
    out += ALPHABET[bits & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24 bits with zeros below. The single
    // byte "M" (0x4D) gives the values 19 and 16, so "TQ==".
    std::uint32_t bits = std::uint32_t{data[i]} << 16;
    if (rest == 2) bits |= std::uint32_t{data[i + 1]} << 8;
    out += ALPHABET[bits >> 18];
    out += ALPHABET[(bits >> 12) & 0x3F];
    out += rest == 2 ? ALPHABET[(bits >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

std::optional<std::string> base64_decode(std::string_view text, std::string* why) {
  const auto fail = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  // The loop below reads four characters per turn without a bounds check and relies on this test.
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return fail("su largo (" + std::to_string(text.size()) + ") no es múltiplo de 4");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      // Padding places keep the value 0 and skip the alphabet check. A "=" anywhere else reaches
      // symbol_value(), gets -1 and is refused.
      if (!(last && k >= 4 - pad)) {
        v = symbol_value(c);
        if (v < 0) {
          if (c == '=') return fail("hay un \"=\" fuera del final (posición " + std::to_string(i + k) + ")");
          return fail("carácter no permitido en la posición " + std::to_string(i + k));
        }
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (last && pad == 2) {
      // With two "=" only the top 8 bits carry data. "TQ==" gives 0x4D0000 and passes, while
      // "TR==" gives 0x4D1000 and is refused, so one byte has a single accepted spelling.
      if (bits & 0xFFFF) return fail("los bits de relleno no son cero");
      break;
    }
    out += static_cast<char>((bits >> 8) & 0xFF);
    if (last && pad == 1) {
      if (bits & 0xFF) return fail("los bits de relleno no son cero");
      break;
    }
    out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace quelvar::common
