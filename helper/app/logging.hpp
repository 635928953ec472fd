// The packaged helper's log file: <base>/Quelvar/logs/helper.log, one older
// generation, rotated at start when over 5 MiB.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quelvar::app {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 5242880;

// LOCALAPPDATA if set and non-empty, else APPDATA, else the home folder.
std::filesystem::path log_base_folder(const std::function<std::optional<std::string>(const char*)>& getenv_fn);
std::filesystem::path log_folder(const std::filesystem::path& base);

// "helper.log" over the threshold becomes "helper.log.old". Failures ignored.
void rotate_log_if_large(const std::filesystem::path& folder);

// "YYYY-MM-DDTHH:MM:SS" local time, with ".ffffff" only when the
// microseconds are not zero.
std::string local_start_time(std::chrono::system_clock::time_point t);

// Packaged mode only: creates the folder, rotates, routes stdout and stderr
// into the log and writes the start line.
void _setup_logging_if_packaged(bool packaged);

std::optional<std::string> env_value(const char* name);

}  // namespace quelvar::app
