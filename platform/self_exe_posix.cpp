/*
 * Finds the program through the /proc link and the home folder through HOME, then the password
 * database.
 */
#include "platform/self_exe.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quelvar::platform {

std::string executable_path() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from n.
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string home_folder() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace quelvar::platform
