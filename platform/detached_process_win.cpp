/*
 * Starts a program with its standard streams on the null device and lets go of it at once. An
 * attribute list limits inheritance to that one handle; when the list cannot be built, inheritance
 * is switched off.
 */
#include "platform/detached_process.hpp"

#include <windows.h>

#include "platform/win_text.hpp"

namespace quelvar::platform {

bool start_detached(const std::vector<std::string>& argv, const std::string& workdir, bool search_path,
                    std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program given";
    return false;
  }
  std::wstring program = to_wide(argv[0]);
  std::wstring cmdline;
  for (const auto& a : argv) {
    if (!cmdline.empty()) cmdline += L' ';
    // Each argument is quoted separately, so that one with blanks stays a single argument.
    cmdline += quote_command_arg(to_wide(a));
  }

  // The null device, inheritable, for the three standard streams; it is the
  // only handle the child inherits.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    error = "NUL: " + win_error_text(GetLastError());
    return false;
  }
  SIZE_T attr_size = 0;
  // Called without a buffer, this fails by design and reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  // The list keeps a pointer to `nul` rather than its value, so the variable must stay in place
  // until the process is created.
  bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul, nullptr,
                                             nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = nul;
  si.StartupInfo.hStdError = nul;
  si.lpAttributeList = have_list ? attrs : nullptr;

  DWORD flags = CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (have_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  // With search_path no program name is passed below, so Windows takes it from the command line
  // and searches, PATH included.
  std::wstring wd = to_wide(workdir);
  PROCESS_INFORMATION pi{};
  // Without the handle list nothing may be inherited at all.
  BOOL ok = CreateProcessW(search_path ? nullptr : program.c_str(), cmdline.data(), nullptr, nullptr,
                           have_list ? TRUE : FALSE, flags, nullptr, wd.empty() ? nullptr : wd.c_str(),
                           &si.StartupInfo, &pi);
  // Saved first, since the clean-up calls may overwrite the last error.
  DWORD err = ok ? 0 : GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  CloseHandle(nul);
  if (!ok) {
    error = win_error_text(err);
    return false;
  }
  // Closing these handles does not end the program; keeping them would leak them in this process.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace quelvar::platform
