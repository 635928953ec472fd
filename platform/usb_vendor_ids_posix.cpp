/*
 * Builds the device text from the idVendor and idProduct files in sysfs. The folder is read
 * through devices_dir under a lock, since a test may replace it from another thread.
 */
#include "platform/usb_vendor_ids.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace quelvar::platform {

namespace {

std::mutex g_dir_lock;
std::string g_dir;

std::string devices_dir() {
  std::lock_guard<std::mutex> lock(g_dir_lock);
  return g_dir.empty() ? std::string("/sys/bus/usb/devices") : g_dir;
}

// First line of a small sysfs file, without its line break.
std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> usb_devices_text() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(devices_dir()), ec);
  // A folder that cannot be opened gives nullopt, while one without devices gives an empty text.
  if (ec) return std::nullopt;
  std::string text;
  for (const auto& entry : it) {
    auto vendor = first_line(entry.path() / "idVendor");
    // Interface folders such as "1-1:1.0" have no idVendor and are passed over; a missing
    // idProduct only leaves the part after "PID_" empty.
    if (!vendor || vendor->empty()) continue;
    auto product = first_line(entry.path() / "idProduct");
    text += "USB\\VID_" + *vendor + "&PID_" + product.value_or("") + "\n";
  }
  return text;
}

namespace testing {
void set_usb_devices_dir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_dir_lock);
  g_dir = dir;
}
}  // namespace testing

}  // namespace quelvar::platform
