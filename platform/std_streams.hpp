// Sending the process's standard output and standard error into a file.
#pragma once

#include <string>

namespace quelvar::platform {

// Opens `path` for appending (created readable by its owner only where the
// system has such modes) and routes standard output and standard error into
// it. Returns false, leaving the streams as they were, when the file cannot be
// opened.
bool redirect_std_streams(const std::string& path);

}  // namespace quelvar::platform
