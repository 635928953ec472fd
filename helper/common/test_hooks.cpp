/*
 * Reads test settings from the environment, with a compile-time constant deciding whether the
 * environment is consulted.
 */
#include "helper/common/test_hooks.hpp"

#include <cstdlib>
#include <string_view>

#include "build_settings.hpp"

namespace quelvar::common {

std::optional<double> test_hook_number(const char* name) {
  if constexpr (!build::TEST_HOOKS) return std::nullopt;
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // "2.5" passes, but "2.5s" leaves `end` at the "s". Writing !(value > 0) also refuses NaN, which
  // strtod can return.
  if (*end != '\0' || !(value > 0)) return std::nullopt;
  return value;
}

std::optional<std::string> test_hook_text(const char* name) {
  if constexpr (!build::TEST_HOOKS) return std::nullopt;
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

}  // namespace quelvar::common
