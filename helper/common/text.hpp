// Small text helpers of ASCII rules, the same whatever the process locale.
#pragma once

#include <string>
#include <string_view>

namespace quelvar::common {

// The text without leading and trailing white space (space, \t, \n, \r, \f, \v).
std::string_view trim(std::string_view text);
std::string trim(const std::string& text);
std::string trim(const char* text);

// The text with A to Z lowered; every other byte as it is.
std::string lower(std::string_view text);

}  // namespace quelvar::common
