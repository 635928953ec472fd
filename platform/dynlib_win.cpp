/*
 * Implements library loading with LoadLibraryExW, GetProcAddress and FreeLibrary, casting between
 * HMODULE and the opaque handle.
 */
#include "platform/dynlib.hpp"

#include <windows.h>

#include "platform/win_text.hpp"

namespace quelvar::platform {

LibraryHandle dynlib_open(const std::string& path, std::string& error) {
  // LOAD_WITH_ALTERED_SEARCH_PATH lets a vendor module find the DLLs beside it.
  HMODULE lib = LoadLibraryExW(to_wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // The error code is read straight after the failed load, before another API call can replace it.
  if (!lib) error = win_error_text(GetLastError());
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
