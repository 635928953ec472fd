// Opening the web application's login page, once per burst of launches.
#pragma once
#include <string>

#include "launcher/settings.hpp"

namespace quelvar::launcher {

inline constexpr const char* LAST_OPEN_FILE = "quelvar_last_browser_open.txt";
inline constexpr double OPEN_DEBOUNCE_SECONDS = 3.0;

// "login_url" when set (an administrator's deployed LoginUrl), else
// server_url without its trailing "/", then "/login".
std::string _login_url(const Settings& settings);

// Where the debounce time stamp lives: the user's private folder (the
// temporary folder on Windows, the runtime folder on POSIX). "" when none.
std::string last_open_file_path();

// True unless some launcher decided to open the browser less than 3 s ago;
// when true, the current time has been written to the debounce file.
bool should_open_browser();

// True when opening was attempted and failed; false when it worked or the
// debounce refused.
bool open_browser_debounced(const std::string& url);

// Hands an http(s) address to the default browser, falling back to the
// generic opener. True when some browser took it.
bool open_url_in_default_browser(const std::string& url);

}  // namespace quelvar::launcher
