/*
 * Wraps getenv; a variable set to an empty string yields an empty string, not nullopt.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace quelvar::platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quelvar::platform
