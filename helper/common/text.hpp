// Small text helpers of ASCII rules, the same whatever the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvar::common {

// The text without leading and trailing white space (space, \t, \n, \r, \f, \v).
std::string_view trim(std::string_view text);
std::string trim(const std::string& text);
std::string trim(const char* text);

// The text with A to Z lowered; every other byte as it is.
std::string lower(std::string_view text);

// The bytes of a text as unsigned values, for a loop over them. A range of
// its own rather than std::span: sources built as C++17 (those that include
// qpdf's headers, in the fuzzing build) include this header too.
struct ByteRange {
  const unsigned char* first;
  std::size_t size;
  const unsigned char* begin() const { return first; }
  const unsigned char* end() const { return first + size; }
};
inline ByteRange bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace quelvar::common
