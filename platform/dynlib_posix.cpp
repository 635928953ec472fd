/*
 * Implements library loading with dlopen, dlsym and dlclose.
 */
#include "platform/dynlib.hpp"

#include <dlfcn.h>

namespace quelvar::platform {

LibraryHandle dynlib_open(const std::string& path, std::string& error) {
  // RTLD_NOW makes an unresolved function fail here, not at a later call; RTLD_LOCAL keeps the
  // module's symbols from satisfying libraries loaded afterwards.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    error = why ? why : "dlopen failed";
  }
  return lib;
}

void* dynlib_symbol(LibraryHandle lib, const char* name) {
  return lib ? dlsym(lib, name) : nullptr;
}

void dynlib_close(LibraryHandle lib) {
  if (lib) dlclose(lib);
}

char path_list_separator() { return ':'; }

}  // namespace quelvar::platform
