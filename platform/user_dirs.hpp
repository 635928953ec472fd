// Per-user folders and small private files.
#pragma once
#include <optional>
#include <string>

namespace quelvar::platform {

// A folder only this user can write, for lock and state files that other
// users must not be able to plant links in. Windows: the user's temporary
// folder. POSIX: $XDG_RUNTIME_DIR when it is an absolute, private folder of
// ours; else $XDG_CACHE_HOME/quelvar (default ~/.cache/quelvar), made with
// mode 0700. "" when none can be had.
std::string user_private_dir();

// Reads a small file without following a link at its last component.
// nullopt when it does not exist or cannot be read.
std::optional<std::string> read_private_file(const std::string& path);

// Replaces the content of `path` (mode 0600 on POSIX) without following a
// link at its last component. False on any failure.
bool write_private_file(const std::string& path, const std::string& content);

}  // namespace quelvar::platform
