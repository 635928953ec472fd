/*
 * Locates the helper on disk, probes it over TCP and HTTP, and starts it when it is gone.
 * check_helper ties the parts together: the status request comes first, then the bare port, and
 * only when both fail is a program launched and waited for. No state is kept between calls;
 * settings and arguments decide everything.
 */
#include "launcher/supervisor.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "platform/detached_process.hpp"
#include "platform/end_request.hpp"
#include "platform/http_client.hpp"
#include "platform/tcp_probe.hpp"
#include "platform/utf8_path.hpp"

namespace quelvar::launcher {

namespace fs = std::filesystem;

std::string find_helper_exe(const Settings& settings) { return find_helper_exe(settings, app_dir()); }

std::string find_helper_exe(const Settings& settings, const std::string& base_dir) {
  const fs::path base = fs::u8path(base_dir);
  const fs::path parent = base.parent_path();
  const fs::path name = fs::u8path(setting_string(settings, "helper_exe"));
  const fs::path legacy = fs::u8path(std::string("bravant-helper") + EXE_SUFFIX);
  const fs::path candidates[] = {
      base / name,
      base / "quelvar-helper" / name,
      parent / "quelvar-helper" / name,
      base / "bravant-helper" / legacy,
      parent / "bravant-helper" / legacy,
  };
  // Order decides when several installs exist: a helper directly in the base folder wins over
  // those in subfolders or beside it, and the legacy name comes last.
  for (const auto& c : candidates)
    if (helper_exe_exists(platform::utf8_path(c))) return platform::utf8_path(c);
  // Nothing was found, so the caller still gets a path, which launch_helper then names in its
  // error text.
  return platform::utf8_path(candidates[0]);
}

bool helper_exe_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::u8path(path), ec);
}

bool is_port_open(const std::string& host, int port, double timeout_seconds) {
  // The probe takes whole milliseconds: 0.5 s becomes 500.
  return platform::tcp_port_open(host, port, static_cast<int>(std::lround(timeout_seconds * 1000)));
}

bool helper_is_running(int port) { return is_port_open("127.0.0.1", port, 0.5); }

bool helper_responds(const std::string& base_url, double timeout_seconds) {
  auto res = platform::http_request("GET", base_url + "/status", {{"Origin", PROBE_ORIGIN}}, "", timeout_seconds);
  if (!res.ok || res.status < 200 || res.status >= 300) return false;
  // Parsing with exceptions off turns malformed text into a discarded value, which fails the
  // object test below instead of throwing.
  auto body = Settings::parse(res.body, nullptr, false);
  if (!body.is_object()) return false;
  auto ok = body.find("ok");
  // The type test must precede get<bool>(), which throws on other types; {"ok": 1} therefore
  // counts as no answer.
  return ok != body.end() && ok->is_boolean() && ok->get<bool>();
}

std::pair<bool, std::string> launch_helper(const std::string& path) {
  if (!helper_exe_exists(path)) return {false, "No se encontró " + path};
  std::string error;
  fs::path folder = fs::u8path(path).parent_path();
  if (!platform::start_detached({path}, platform::utf8_path(folder), false, error)) return {false, error};
  return {true, ""};
}

bool wait_for_helper(const std::string& base_url, double timeout_seconds) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_seconds));
  // The deadline is tested only between probes, so a probe begun just before it can overrun it by
  // its own time-out and the pause. A time-out of zero returns false without probing.
  while (clock::now() < deadline) {
    if (helper_responds(base_url, 2.0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return false;
}

HelperCheck check_helper(const Settings& settings) {
  const std::string url = setting_string(settings, "helper_url");
  if (helper_responds(url, 2.0)) return HelperCheck::Answering;
  // A helper that is busy may answer late: one more look before starting a
  // second one, which would end at once finding the port taken.
  if (helper_is_running(setting_int(settings, "helper_port")))
    return helper_responds(url, 5.0) ? HelperCheck::Answering : HelperCheck::PortTaken;
  // Not while this launcher is being ended or an install runs (it may be
  // replacing the helper's files).
  if (platform::end_requested_or_installing()) return HelperCheck::Down;
  if (!launch_helper(find_helper_exe(settings)).first) return HelperCheck::Down;
  // A launch that succeeded but gave no answer in time also reads as Down, so the new process may
  // still be coming up.
  return wait_for_helper(url, 15.0) ? HelperCheck::Restarted : HelperCheck::Down;
}

}  // namespace quelvar::launcher
