// Environment variables as UTF-8.
#pragma once

#include <optional>
#include <string>

namespace quelvar::platform {

// The value of `name` (ASCII), or nothing when it is not set. Windows reads
// the UTF-16 environment, so folders such as LOCALAPPDATA of a user called
// "Martín" come through whole (the narrow getenv gives them in the ANSI code
// page, which no UTF-8 path reads back).
std::optional<std::string> environment_variable(const char* name);

}  // namespace quelvar::platform
