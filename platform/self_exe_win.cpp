/*
 * Asks Windows for the module path and the profile folder, and converts both to UTF-8.
 */
#include "platform/self_exe.hpp"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "platform/win_text.hpp"

namespace quelvar::platform {

std::string executable_path() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return to_utf8(std::wstring(buf.data(), n));
}

std::string home_folder() {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path)
    out = to_utf8(path);
  // The path must be freed even when the call fails; CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return out;
}

}  // namespace quelvar::platform
