/*
 * Keeps the logon entry as a text value under the current user's Run key. Each function opens the
 * key with just the access it needs, does one job and closes it again. The registry calls return
 * their error code directly, and that code is what becomes the error text.
 */
#include "platform/autostart.hpp"

#include <windows.h>

#include <vector>

#include "platform/win_text.hpp"

namespace quelvar::platform {

std::string autostart_location() { return std::string("HKCU\\") + AUTOSTART_KEY + "\\" + AUTOSTART_NAME; }

// Quotes keep a path with blanks in one piece; Windows file names cannot contain a quote, so
// nothing needs escaping.
std::string autostart_command(const std::string& exe_path) { return "\"" + exe_path + "\" --silent"; }

bool autostart_is_set() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(AUTOSTART_KEY).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  std::wstring name = to_wide(AUTOSTART_NAME);
  DWORD type = 0;
  DWORD size = 0;
  bool set = false;
  // The first query fetches type and size. A value of another type, or of no bytes, counts as not
  // set.
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    // Registry text may lack its terminator, so one extra zero is kept: 10 bytes give 5 + 1
    // characters. `got` leaves that extra one out.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got) ==
        ERROR_SUCCESS)
      set = data[0] != L'\0';
  }
  RegCloseKey(key);
  return set;
}

bool autostart_set(const std::string& exe_path, std::string& error) {
  if (exe_path.empty()) {
    error = "no se pudo determinar la ruta del programa";
    return false;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(AUTOSTART_KEY).c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  std::wstring data = to_wide(autostart_command(exe_path));
  // The size is in bytes and includes the terminating zero, as REG_SZ expects.
  rc = RegSetValueExW(key, to_wide(AUTOSTART_NAME).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

bool autostart_remove(std::string& error) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(AUTOSTART_KEY).c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  rc = RegDeleteValueW(key, to_wide(AUTOSTART_NAME).c_str());
  RegCloseKey(key);
  // A missing value is the wanted state already; a Run key that cannot be opened has failed above.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

}  // namespace quelvar::platform
