/*
 * Builds the login address and hands it to the system's browser, holding back repeat openings
 * across launcher processes. The processes share only a small file with the time of the last
 * decision to open. The debounced path consults and rewrites that file first, then calls the plain
 * opener, which accepts http and https addresses alone and tries two system openers in turn.
 */
#include "launcher/browser.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "helper/common/text.hpp"
#include "platform/open_url.hpp"
#include "platform/user_dirs.hpp"

namespace quelvar::launcher {

namespace {

double now_seconds() {
  using namespace std::chrono;
  // Wall-clock time, because the stamp is compared by other processes and after restarts.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A decimal number, read the same way whatever the process locale.
bool parse_decimal(const std::string& text, double& out) {
  std::string t = text;
  // std::from_chars rejects a leading "+", so it is dropped first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, out);
  // The whole text must be consumed: "12.5x" stops at "x" and is refused.
  return ec == std::errc() && ptr == end && !t.empty();
}

std::string shortest_decimal(double v) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, ptr) : std::to_string(v);
}

bool is_web_address(const std::string& url) {
  auto starts = [&](const char* prefix) {
    std::string p = prefix;
    // Guards the indexing below against addresses shorter than the prefix.
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

std::string _login_url(const Settings& settings) {
  // The deployed login address (settings.cpp) stands as it is.
  auto deployed = settings.find("login_url");
  if (deployed != settings.end() && deployed->is_string() && !common::trim(deployed->get<std::string>()).empty())
    return common::trim(deployed->get<std::string>());
  std::string base = setting_string(settings, "server_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/login";
}

std::string last_open_file_path() {
  std::string dir = platform::user_private_dir();
  if (dir.empty()) return {};
#ifdef _WIN32
  return dir + "\\" + LAST_OPEN_FILE;
#else
  return dir + "/" + LAST_OPEN_FILE;
#endif
}

bool should_open_browser() {
  double now = now_seconds();
  std::string path = last_open_file_path();
  if (path.empty()) return true;
  if (auto text = platform::read_private_file(path)) {
    const std::string trimmed = common::trim(*text);
    const std::string t = trimmed.empty() ? std::string("0") : trimmed;
    double last = 0;
    if (parse_decimal(t, last)) {
      double age = now - last;
      // With a stamp of 100.0, a launch at 102.9 is refused and one at 103.0 opens. A negative
      // age, after the clock was set back, opens too, so a stamp in the future cannot block
      // launches.
      if (age >= 0 && age < OPEN_DEBOUNCE_SECONDS) return false;
    }
  }
  // Written before the browser is tried, so a failed opening also starts the 3 s wait.
  platform::write_private_file(path, shortest_decimal(now));
  return true;
}

bool open_browser_debounced(const std::string& url) {
  if (!should_open_browser()) return false;
  return !open_url_in_default_browser(url);
}

bool open_url_in_default_browser(const std::string& url) {
  // Only web addresses: a configured value must never make the shell run a
  // program or open a local file.
  if (!is_web_address(url)) {
    std::printf("[open_url] Dirección rechazada, solo se abren direcciones http o https: %s\n", url.c_str());
    std::fflush(stdout);
    return false;
  }
  std::string error;
  if (platform::open_url_system(url, error)) return true;
  std::printf("[open_url] No se pudo abrir con el navegador predeterminado del sistema, uso el abridor genérico: %s\n",
              error.c_str());
  std::fflush(stdout);
  std::string fallback_error;
  return platform::open_url_generic(url, fallback_error);
}

}  // namespace quelvar::launcher
