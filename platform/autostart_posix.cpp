/*
 * Keeps the logon entry as a desktop file in the user's autostart folder. Setting it creates the
 * folder, writes a temporary file and renames it into place; the query reads the file back and
 * looks for a command. The folder comes from the environment or the home folder, and an empty
 * string stands for "no folder found" all the way up to the public functions, which test for it.
 */
#include "platform/autostart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "helper/common/text.hpp"
#include "platform/self_exe.hpp"
#include "platform/user_dirs.hpp"

namespace quelvar::platform {

namespace {

std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules require, and the home folder is used
  // instead.
  if (xdg && xdg[0] == '/') return xdg;
  std::string home = home_folder();
  return home.empty() ? std::string() : home + "/.config";
}

std::string autostart_dir() {
  std::string base = config_home();
  return base.empty() ? std::string() : base + "/autostart";
}

// The Exec value of the [Desktop Entry] group, "" when there is none.
std::string exec_value(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    std::string t = common::trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Another group header, such as "[Desktop Action x]", switches this off again, so an Exec
      // belonging to that group is not taken.
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t eq = t.find('=');
    if (eq != std::string::npos && common::trim(t.substr(0, eq)) == "Exec") return common::trim(t.substr(eq + 1));
  }
  return {};
}

bool make_dirs(const std::string& path, std::string& error) {
  // Creates each parent in turn, starting past the leading slash: "/a/b" tries "/a", then "/a/b".
  // A folder that already exists is accepted.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string autostart_location() {
  std::string dir = autostart_dir();
  return dir.empty() ? std::string() : dir + "/quelvar.desktop";
}

std::string autostart_command(const std::string& exe_path) {
  // Exec quoting: inside double quotes `"`, backquote, `$` and `\` take a
  // backslash; the value is then a desktop-entry string, where a backslash is
  // written twice. `%` starts a field code and is written "%%".
  std::string quoted = "\"";
  for (char c : exe_path) {
    // `$` comes out as two backslashes and `$`, a backslash as four. A file "/opt/50%" is written
    // "/opt/50%%" between the quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += "\\\\";
      if (c == '\\') quoted += "\\\\";
      else quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\" --silent";
}

bool autostart_is_set() {
  std::string path = autostart_location();
  if (path.empty()) return false;
  auto text = read_private_file(path);
  // An entry with a blank Exec counts as not set, like a missing or unreadable file.
  return text && !exec_value(*text).empty();
}

bool autostart_set(const std::string& exe_path, std::string& error) {
  if (exe_path.empty()) {
    error = "no se pudo determinar la ruta del programa";
    return false;
  }
  // A line break would end the Exec line, and the rest of the path would be read as further lines
  // of the entry.
  if (exe_path.find_first_of("\n\r") != std::string::npos) {
    error = "la ruta del programa contiene un salto de línea";
    return false;
  }
  std::string dir = autostart_dir();
  if (dir.empty()) {
    error = "no se encontró la carpeta de configuración del usuario";
    return false;
  }
  if (!make_dirs(dir, error)) return false;
  std::string path = dir + "/quelvar.desktop";
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quelvar\n"
      "Comment=Firma con token USB\n"
      "Exec=" + autostart_command(exe_path) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The temporary file sits in the same folder, so rename() replaces the old entry in one step and
  // a reader finds either the old or the new one whole.
  std::string tmp = path + ".tmp";
  if (!write_private_file(tmp, entry)) {
    error = tmp + ": " + std::strerror(errno);
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before std::remove, which may change errno.
    error = path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool autostart_remove(std::string& error) {
  std::string path = autostart_location();
  if (path.empty()) {
    error = "no se encontró la carpeta de configuración del usuario";
    return false;
  }
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace quelvar::platform
