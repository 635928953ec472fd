// The launcher's settings: built-in defaults merged with "config.json" in
// the launcher's folder.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quelvar::launcher {

using Settings = nlohmann::ordered_json;

// File names carry ".exe" on Windows only.
#ifdef _WIN32
inline constexpr const char* EXE_SUFFIX = ".exe";
#else
inline constexpr const char* EXE_SUFFIX = "";
#endif

// server_url, helper_url, helper_port, helper_exe, auto_open_browser.
extern const Settings DEFAULT_CONFIG;

// The launcher's folder: the executable's folder in the packaged build, the
// folder of the launcher's sources in a development build. Defined per
// program (see app_dir.cpp), so a test build can pick the packaged layout.
std::string app_dir();

// DEFAULT_CONFIG merged with app_dir()/config.json, then the administrator's
// deployed LoginUrl (platform/deployed_settings.hpp, the policy first) as
// "login_url". A deployed value passed over is named in a printed line.
Settings load_config();
// The deployed Autostart flag, the policy first (REG_DWORD or text, 0 or
// 1); nullopt when no layer holds a usable one.
std::optional<bool> deployed_autostart();
// The same with the file's folder given.
Settings load_config_from(const std::string& dir);

// Typed reads that fall back to the default when a key holds the wrong type.
std::string setting_string(const Settings& s, const char* key);
int setting_int(const Settings& s, const char* key);
// JSON truthiness: false, null, 0, "" and empty containers are false.
bool setting_flag(const Settings& s, const char* key);

}  // namespace quelvar::launcher
