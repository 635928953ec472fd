// Small text helpers of ASCII rules, the same whatever the process locale.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quelvar::common {

// The text without leading and trailing white space (space, \t, \n, \r, \f, \v).
std::string_view trim(std::string_view text);
std::string trim(const std::string& text);
std::string trim(const char* text);

// The text with A to Z lowered; every other byte as it is.
std::string lower(std::string_view text);

// The bytes of a text as unsigned values (for a loop over them).
inline std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace quelvar::common
