// UTF-8 text of a filesystem path, for messages and for APIs that take UTF-8.
#pragma once

#include <filesystem>
#include <string>

namespace quelvar::platform {

inline std::string utf8_path(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace quelvar::platform
