#include "platform/environment.hpp"

#include <windows.h>

#include "platform/win_text.hpp"

namespace quelvar::platform {

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wname = to_wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set, and empty
  }
  // The value may change between the two calls: ask again until it fits.
  for (;;) {
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    if (got == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    if (got < n) {
      value.resize(got);
      return to_utf8(value);
    }
    n = got;
  }
}

}  // namespace quelvar::platform
