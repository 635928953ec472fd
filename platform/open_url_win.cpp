/*
 * Opens the URL through the shell, or by starting rundll32 with the URL protocol handler.
 */
#include "platform/open_url.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/detached_process.hpp"
#include "platform/win_text.hpp"

namespace quelvar::platform {

bool open_url_system(const std::string& url, std::string& error) {
  // The shell follows the user's current default-browser association.
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, to_wide(url).c_str(), nullptr, nullptr,
                                                    SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32; smaller ones are error codes.
  if (rc > 32) return true;
  error = "ShellExecuteW: " + shell_execute_error_text(rc);
  return false;
}

bool open_url_generic(const std::string& url, std::string& error) {
  wchar_t sysdir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysdir, MAX_PATH);
  // A full path avoids a search for rundll32.exe. GetSystemDirectoryW returns 0 on failure and the
  // needed size when the buffer is too small; both cases fall back to the bare name.
  std::string rundll = n > 0 && n < MAX_PATH ? to_utf8(std::wstring(sysdir, n)) + "\\rundll32.exe" : "rundll32.exe";
  return start_detached({rundll, "url.dll,FileProtocolHandler", url}, "", false, error);
}

}  // namespace quelvar::platform
