// Stands in for powershell.exe in the USB probe's tests (Windows only). Writes
// the arguments it got, one per line, then one USB device line; with
// QUELVAR_FAKE_POWERSHELL=hang it never finishes, with =noise it floods
// standard error first (a probe that does not read it would stall).
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/win_text.hpp"

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" as written
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t mode[16] = L"";
  GetEnvironmentVariableW(L"QUELVAR_FAKE_POWERSHELL", mode, 16);
  if (std::wstring(mode) == L"hang") Sleep(INFINITE);
  if (std::wstring(mode) == L"noise") {
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stderr);
  }
  for (int i = 1; i < argc; ++i) std::printf("%s\n", quelvar::platform::to_utf8(argv[i]).c_str());
  std::printf("USB\\vid_0529&PID_0620\\0001A2B3\n");
  LocalFree(argv);
  return 0;
}
