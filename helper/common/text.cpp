/*
 * Trims and lowercases by fixed ASCII sets; the string_view trim() returns a view into the
 * caller's text.
 */
#include "helper/common/text.hpp"

namespace quelvar::common {

std::string_view trim(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const std::size_t begin = text.find_first_not_of(BLANKS);
  // All-blank text must leave here, because substr() throws when it starts at npos.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(BLANKS) - begin + 1);
}

std::string trim(const std::string& text) { return std::string(trim(std::string_view(text))); }
std::string trim(const char* text) { return std::string(trim(std::string_view(text))); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quelvar::common
