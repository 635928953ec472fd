// Sending the process's standard output and standard error into a file.
#pragma once

#include <string>

namespace quelvar::platform {

// Opens `path` for appending (readable and writable by its owner only where
// the system has such modes: created so, and an existing file with wider
// rights narrowed) and routes standard output and standard error into it.
// Returns false, leaving the streams as they were, when the file cannot be
// opened or its rights cannot be narrowed.
bool redirect_std_streams(const std::string& path);

}  // namespace quelvar::platform
