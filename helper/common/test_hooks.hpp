// Settings meant for tests only: read in a test build (QUELVAR_TEST_HOOKS)
// and never in any other, where these functions answer nothing.
#pragma once

#include <optional>
#include <string>

namespace quelvar::common {

// The positive number in the environment variable `name`, in a test build
// only; e.g. a time-out a test shortens.
std::optional<double> test_hook_number(const char* name);

// The non-empty text of the environment variable `name`, in a test build
// only; e.g. a folder a test wants something written to.
std::optional<std::string> test_hook_text(const char* name);

}  // namespace quelvar::common
