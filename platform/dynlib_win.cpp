#include "platform/dynlib.hpp"

#include <windows.h>

#include <vector>

namespace quelvar::platform {

namespace {
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}
}  // namespace

LibraryHandle dynlib_open(const std::string& path, std::string& error) {
  // LOAD_WITH_ALTERED_SEARCH_PATH lets a vendor module find the DLLs beside it.
  HMODULE lib = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib) error = "LoadLibrary failed (error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<LibraryHandle>(lib);
}

void* dynlib_symbol(LibraryHandle lib, const char* name) {
  return lib ? reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name)) : nullptr;
}

void dynlib_close(LibraryHandle lib) {
  if (lib) FreeLibrary(reinterpret_cast<HMODULE>(lib));
}

char path_list_separator() { return ';'; }

}  // namespace quelvar::platform
