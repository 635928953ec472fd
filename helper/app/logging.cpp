/*
 * Gives a packaged helper its log file. _setup_logging_if_packaged picks the base folder from the
 * environment, creates the log folder, rotates a large log and then sends the standard streams
 * into it. Rotation has to come before the redirection, while this process does not yet have the
 * file open. File system errors go into an error_code instead of being thrown, so a problem with
 * the log does not stop the start.
 */
#include "helper/app/logging.hpp"

#include <cstdlib>
#include <ctime>

#include "helper/common/log_line.hpp"
#include "platform/environment.hpp"
#include "platform/self_exe.hpp"
#include "platform/utf8_path.hpp"
#include "platform/std_streams.hpp"
#include "helper/common/local_time.hpp"

namespace quelvar::app {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) { return platform::environment_variable(name); }

fs::path log_base_folder(const std::function<std::optional<std::string>(const char*)>& getenv_fn) {
  // A variable set to empty text counts as unset; otherwise the log path would become relative to
  // the current folder.
  for (const char* name : {"LOCALAPPDATA", "APPDATA"})
    if (auto v = getenv_fn(name); v && !v->empty()) return fs::u8path(*v);
  return fs::u8path(platform::home_folder());
}

fs::path log_folder(const fs::path& base) { return base / "Quelvar" / "logs"; }

void rotate_log_if_large(const fs::path& folder) {
  std::error_code ec;
  const fs::path current = folder / "helper.log";
  const fs::path old = folder / "helper.log.old";
  if (!fs::is_regular_file(current, ec)) return;
  auto size = fs::file_size(current, ec);
  // A file of exactly 5242880 bytes stays; one byte more rotates it. When the size cannot be read,
  // file_size returns the largest possible value, so `ec` must be checked as well.
  if (ec || size <= LOG_ROTATE_BYTES) return;
  fs::remove(old, ec);
  fs::rename(current, old, ec);
}

std::string local_start_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates towards zero, which for a time before the epoch lands after `t`. At -0.25 s
  // it gives 0, so one second is taken off and the fraction becomes 750000 microseconds instead of
  // a negative number.
  if (secs > t) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  const std::tm tm = common::local_time(tt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // The fraction is padded to six digits: 1500 microseconds print as ".001500".
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

void _setup_logging_if_packaged(bool packaged) {
  if (!packaged) return;
  const fs::path folder = log_folder(log_base_folder(env_value));
  std::error_code ec;
  fs::create_directories(folder, ec);
  rotate_log_if_large(folder);
#ifndef _WIN32
  // The older generation holds the same lines: its owner's alone as well.
  if (fs::is_regular_file(fs::symlink_status(folder / "helper.log.old", ec)))
    fs::permissions(folder / "helper.log.old", fs::perms::owner_read | fs::perms::owner_write, ec);
#endif
  // Without a log file the helper keeps its own output.
  if (!platform::redirect_std_streams(platform::utf8_path(folder / "helper.log"))) return;
  common::log_line("");
  common::log_line("");
  common::log_line("========== Helper iniciado " + local_start_time(std::chrono::system_clock::now()) + " ==========");
}

}  // namespace quelvar::app
