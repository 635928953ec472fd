// Handing a web address to the user's browser.
#pragma once
#include <string>

namespace quelvar::platform {

// The system's own way: ShellExecuteW on Windows, "open" on macOS,
// "xdg-open" elsewhere (not waited for). False with the reason in `error`.
bool open_url_system(const std::string& url, std::string& error);

// The generic browser opener, for when the system's way failed.
// Windows: the URL protocol handler through rundll32. POSIX: the programs
// named in $BROWSER (separated by ':'), then x-www-browser, sensible-browser,
// firefox, chromium, google-chrome; the first that starts wins.
bool open_url_generic(const std::string& url, std::string& error);

}  // namespace quelvar::platform
