// Paths of the running program and of the user's folders.
#pragma once

#include <string>

namespace quelvar::platform {

// Absolute path of the running executable (UTF-8).
std::string executable_path();

// The user's home folder (UTF-8), empty when unknown.
std::string home_folder();

}  // namespace quelvar::platform
