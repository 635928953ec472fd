// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelvar::common {

// The well-formed sequence that starts at text[at]: its code point and its
// length in bytes (1 to 4); length 0 when the bytes there are not one.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};
CodePoint utf8_code_point(std::string_view text, std::size_t at);

// Offset of the first byte that does not start a well-formed sequence, or
// std::string_view::npos when the whole text is well formed.
std::size_t first_invalid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The code points of well-formed text; none when any byte is not.
std::optional<std::u32string> decode_utf8(std::string_view text);

// The text with every byte that does not start a well-formed sequence left out.
std::string utf8_dropping_invalid(std::string_view text);

// The text itself when it is well formed; otherwise its valid sequences
// kept and each byte that begins none read as one Latin-1 character and
// written in UTF-8 (so "a\xf1o" becomes "año", and "ñ\xf1" "ññ").
std::string utf8_or_latin1(std::string_view text);

}  // namespace quelvar::common
