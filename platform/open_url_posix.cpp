/*
 * Starts a browser as a detached process, passing the URL as a separate argument. The generic
 * route builds an ordered candidate list, with $BROWSER entries before the built-in names, and
 * stops at the first start that succeeds.
 */
#include "platform/open_url.hpp"

#include <cstdlib>

#include "platform/detached_process.hpp"

namespace quelvar::platform {

bool open_url_system(const std::string& url, std::string& error) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  return start_detached({opener, url}, "", true, error);
}

bool open_url_generic(const std::string& url, std::string& error) {
  std::vector<std::string> browsers;
  if (const char* env = std::getenv("BROWSER")) {
    std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      // Program names only: the URL is always one argument, never shell text.
      std::string name = list.substr(start, end - start);
      // With BROWSER set to "firefox::lynx %s" only firefox is kept: the empty entry and the one
      // holding %s are skipped.
      if (!name.empty() && name.find("%s") == std::string::npos) browsers.push_back(name);
      start = end + 1;
    }
  }
  for (const char* name : {"x-www-browser", "sensible-browser", "firefox", "chromium", "google-chrome"})
    browsers.emplace_back(name);

  std::string last_error = "no browser found";
  for (const auto& browser : browsers) {
    std::string err;
    if (start_detached({browser, url}, "", true, err)) return true;
    // Overwritten on each failed try, so the caller gets the last candidate's reason.
    last_error = err;
  }
  error = last_error;
  return false;
}

}  // namespace quelvar::platform
