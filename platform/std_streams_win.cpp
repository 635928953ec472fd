#include "platform/std_streams.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win_text.hpp"

namespace quelvar::platform {

bool redirect_std_streams(const std::string& path) {
  const std::wstring wpath = to_wide(path);
  // The first window of a desktop whose own process is not running (under
  // Wine: none yet, or it ended with the last program) starts that process
  // with this one's standard error, which it keeps for as long as it runs.
  // Asked for before the streams point at the file, the desktop never holds
  // the file open, so nothing keeps an uninstall from removing the log
  // folder after this program ended.
  GetDesktopWindow();
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = _wfreopen(wpath.c_str(), L"ab", stdout);
  if (!out) return false;
  if (_dup2(_fileno(stdout), _fileno(stderr)) != 0) return false;
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  std::setvbuf(stdout, nullptr, _IOLBF, 4096);
  return true;
}

}  // namespace quelvar::platform
