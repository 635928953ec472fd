// File downloads: the Content-Disposition of an attachment, with the
// RFC 6266 `filename*` form (UTF-8, percent-encoded) and an ASCII fallback.
// Control characters (CR and LF among them), quotes and backslashes never
// reach the header.
#pragma once

#include <string>
#include <string_view>

namespace quelvar::core {

namespace detail {
inline bool rfc5987_attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace detail

// `attachment; filename="<ascii>"; filename*=UTF-8''<encoded>` for a UTF-8
// download name. In the fallback every non-ASCII character becomes "_".
inline std::string content_disposition(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string ascii, encoded;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;  // control characters are dropped
    if (c >= 0x80) {
      if ((c & 0xC0) != 0x80) ascii += '_';  // one "_" per character, not per byte
    } else {
      ascii += (c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    }
    if (detail::rfc5987_attr_char(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  if (ascii.empty()) ascii = "download";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace quelvar::core
