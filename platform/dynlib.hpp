// Loading a shared library (a PKCS#11 module) by path and looking up a symbol.
#pragma once
#include <string>

namespace quelvar::platform {

using LibraryHandle = void*;

// Loads the library at `path`. Returns nullptr on failure and puts the
// system's reason into `error` (missing file, wrong architecture, not a library).
LibraryHandle dynlib_open(const std::string& path, std::string& error);

// Address of the exported symbol `name`, or nullptr.
void* dynlib_symbol(LibraryHandle lib, const char* name);

// Unloads a library opened with dynlib_open. Safe with nullptr.
void dynlib_close(LibraryHandle lib);

// Separator of path lists in environment variables (":" on POSIX, ";" on Windows).
char path_list_separator();

}  // namespace quelvar::platform
