/*
 * Lists USB devices by running the PowerShell found on PATH with a fixed query and capturing its
 * standard output through a pipe. usb_devices_text builds the command line, limits which handles
 * the child gets, then alternates between emptying both pipes and checking whether the child has
 * ended or the time is up. Handle closes what was opened on every return, and the child's error
 * output is read only to be thrown away.
 */
#include "platform/usb_vendor_ids.hpp"

#include <windows.h>

#include <vector>

#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {

const wchar_t* const PROBE_ARGS[] = {
    L"-NoProfile",
    L"-NonInteractive",
    L"-Command",
    L"Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object { $_.InstanceId -like '*USB*' } | "
    L"Select-Object -ExpandProperty InstanceId",
};

// "powershell.exe" in the folders of PATH, in order. Only PATH is searched:
// not the program's folder nor the current folder, where a planted copy
// could sit.
std::wstring powershell_on_path() {
  // This first call returns the length with the terminating null, the second one without it, so
  // the resize drops that null.
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  n = GetEnvironmentVariableW(L"PATH", path.data(), n);
  path.resize(n);
  size_t start = 0;
  // For "A;B" start goes 0, 2, 4: the end of the text counts as a last separator, so the final
  // folder is tried too.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
      std::wstring candidate = dir + L"powershell.exe";
      DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Moves what the pipe holds now into `sink` (nullptr: discards it).
void drain(HANDLE pipe, std::string* sink) {
  for (;;) {
    DWORD avail = 0;
    // ReadFile on an empty pipe would block, and the caller's deadline check with it, so only
    // bytes already there are asked for.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0) return;
    if (sink) sink->append(buf, got);
  }
}

}  // namespace

std::optional<std::string> usb_devices_text() {
  std::wstring program = powershell_on_path();
  if (program.empty()) return std::nullopt;
  std::wstring cmdline = quote_command_arg(program);
  for (const wchar_t* a : PROBE_ARGS) cmdline += L" " + quote_command_arg(a);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write, nul;
  if (!CreatePipe(&out_read.h, &out_write.h, &sa, 0) || !CreatePipe(&err_read.h, &err_write.h, &sa, 0))
    return std::nullopt;
  // The security attributes made both ends of each pipe inheritable; the read ends are for this
  // process alone.
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return std::nullopt;

  // The child inherits these three handles and nothing else.
  HANDLE inherited[] = {nul.h, out_write.h, err_write.h};
  // The first call is expected to fail: it only reports how large a buffer the attribute list
  // needs.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::nullopt;
  bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                          nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = err_write.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Inheritance must be on for the handle list to work; the list then narrows it. The command line
  // is passed as a writable buffer because CreateProcessW may change it.
  BOOL started = listed && CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                          &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attrs);
  if (!started) return std::nullopt;
  Handle process{pi.hProcess}, thread{pi.hThread};
  // Our copies of the write ends go, so the pipes end with the child.
  CloseHandle(out_write.h);
  // Set to null so that the Handle destructor does not close the same value again.
  out_write.h = nullptr;
  CloseHandle(err_write.h);
  err_write.h = nullptr;

  // Read while waiting, so a full pipe never stalls the child.
  std::string output;
  const ULONGLONG deadline = GetTickCount64() + USB_PROBE_TIMEOUT_MS;
  for (;;) {
    drain(out_read.h, &output);
    drain(err_read.h, nullptr);
    if (WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) break;
    if (GetTickCount64() >= deadline) {
      TerminateProcess(process.h, 1);
      return std::nullopt;
    }
    Sleep(20);
  }
  // The child may have written between the last drain and its exit, so the pipe is emptied once
  // more.
  drain(out_read.h, &output);
  return output;
}

namespace testing {
void set_usb_devices_dir(const std::string&) {}
}  // namespace testing

}  // namespace quelvar::platform
