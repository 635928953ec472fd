/*
 * Builds the launcher's settings in layers: built-in defaults, then config.json from the
 * launcher's folder, then a deployed login address. Value types are not checked on loading, so the
 * setting_* readers check them at each read. A config.json that cannot be read or parsed is
 * reported on the console and the defaults stand.
 */
#include "launcher/settings.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher_settings.hpp"
#include "platform/deployed_settings.hpp"
#include "platform/utf8_path.hpp"

namespace quelvar::launcher {

const Settings DEFAULT_CONFIG = {
    {"server_url", build::SERVER_URL},
    {"helper_url", "http://127.0.0.1:5099"},
    {"helper_port", 5099},
    {"helper_exe", std::string("quelvar-helper") + EXE_SUFFIX},
    {"auto_open_browser", true},
};

namespace {
void print_notes(const std::vector<std::string>& notes) {
  for (const auto& n : notes) std::printf("[launcher] %s\n", n.c_str());
  std::fflush(stdout);
}
}  // namespace

Settings load_config() {
  Settings settings = load_config_from(app_dir());
  std::vector<std::string> notes;
  if (auto login = common::first_usable(platform::deployed_values("LoginUrl"), notes, common::url_of))
    settings["login_url"] = *login;
  print_notes(notes);
  return settings;
}

std::optional<bool> deployed_autostart() {
  std::vector<std::string> notes;
  auto flag = common::first_usable(platform::deployed_values("Autostart"), notes, common::flag_of);
  print_notes(notes);
  return flag;
}

Settings load_config_from(const std::string& dir) {
  Settings settings = DEFAULT_CONFIG;
  std::filesystem::path path = std::filesystem::u8path(dir) / "config.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return settings;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no se pudo abrir " + platform::utf8_path(path));
    std::stringstream buf;
    buf << in.rdbuf();
    Settings file = Settings::parse(buf.str());
    if (!file.is_object()) throw std::runtime_error("el contenido no es un objeto JSON");
    // Merging into a copy keeps the defaults whole if a step throws. The merge is shallow: a key
    // in the file replaces the whole default value, and unknown keys are kept.
    Settings merged = settings;
    for (auto it = file.begin(); it != file.end(); ++it) merged[it.key()] = it.value();
    settings = std::move(merged);
  } catch (const std::exception& e) {
    std::printf("Error leyendo config.json: %s\n", e.what());
    std::fflush(stdout);
  }
  return settings;
}

std::string setting_string(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it != s.end() && it->is_string()) return it->get<std::string>();
  // The key must be in DEFAULT_CONFIG, or at() throws; login_url is not, so look for it before
  // reading it here.
  return DEFAULT_CONFIG.at(key).get<std::string>();
}

int setting_int(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it != s.end() && it->is_number_integer()) {
    auto v = it->get<long long>();
    // For helper_port, 70000 fails this range and the text "5099" fails the type check, so both
    // give the default; 0 is accepted.
    if (v >= 0 && v <= 65535) return static_cast<int>(v);
  }
  return DEFAULT_CONFIG.at(key).get<int>();
}

bool setting_flag(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end()) return DEFAULT_CONFIG.at(key).get<bool>();
  const auto& v = *it;
  // Only a missing key takes the default; a present null, 0, "" or [] is false, while the string
  // "false" is true because it is not empty.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // arrays and objects
}

}  // namespace quelvar::launcher
