#include "platform/self_exe.hpp"

#include <windows.h>
#include <shlobj.h>

#include <vector>

namespace quelvar::platform {

namespace {
std::string narrow(const wchar_t* w, int len) {
  if (len <= 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

std::string executable_path() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return narrow(buf.data(), static_cast<int>(n));
}

std::string home_folder() {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path)
    out = narrow(path, static_cast<int>(wcslen(path)));
  CoTaskMemFree(path);
  return out;
}

}  // namespace quelvar::platform
