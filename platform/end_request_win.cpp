#include "platform/end_request.hpp"

#include <windows.h>
// windows.h first
#include <restartmanager.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <thread>

#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {

const wchar_t* const MACHINE_EVENT = L"Global\\Quelvar.End.Machine";
std::atomic<bool> g_end_requested{false};

// "Global\Quelvar.End.<SID of this process's user>", empty when unknown.
std::wstring user_event_name() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring name;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    name = std::wstring(L"Global\\Quelvar.End.") + sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return name;
}

// The machine's event, made so that every user may wait on it and only
// SYSTEM and administrators may set it.
HANDLE machine_event(DWORD access) {
  if (HANDLE h = OpenEventW(access, FALSE, MACHINE_EVENT)) return h;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;AU)",
                                                            SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateEventW(&sa, TRUE, FALSE, MACHINE_EVENT);
  LocalFree(sd);
  if (h && GetLastError() == ERROR_ALREADY_EXISTS) {
    // Someone made it first: open it with the rights asked for.
    CloseHandle(h);
    h = OpenEventW(access, FALSE, MACHINE_EVENT);
  }
  return h;
}

HANDLE user_event() {
  const std::wstring name = user_event_name();
  return name.empty() ? nullptr : CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

bool same_name(const wchar_t* a, const std::wstring& b) {
  std::wstring x(a);
  if (x.size() != b.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::towlower(x[i]) != std::towlower(b[i])) return false;
  return true;
}

struct WindowSweep {
  std::vector<std::wstring> classes;
};

BOOL CALLBACK close_matching_window(HWND hwnd, LPARAM lp) {
  auto* sweep = reinterpret_cast<WindowSweep*>(lp);
  wchar_t cls[256];
  if (GetClassNameW(hwnd, cls, 256) > 0)
    for (const auto& c : sweep->classes)
      if (c == cls) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

BOOL CALLBACK sweep_desktop(LPWSTR name, LPARAM lp) {
  if (HDESK desk = OpenDesktopW(name, 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE)) {
    EnumDesktopWindows(desk, close_matching_window, lp);
    CloseDesktop(desk);
  }
  return TRUE;
}

struct Found {
  RunningProgram program;
  HANDLE process;
};

std::vector<Found> find_processes(const std::vector<std::wstring>& names) {
  std::vector<Found> found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) continue;
    for (const auto& n : names)
      if (same_name(e.szExeFile, n)) {
        HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        found.push_back({{to_utf8(n), e.th32ProcessID}, h});
      }
  }
  CloseHandle(snap);
  return found;
}

// Waits for each process; those that end move to `ended`.
void wait_all(std::vector<Found>& procs, DWORD ms, std::vector<RunningProgram>& ended) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (auto it = procs.begin(); it != procs.end();) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (it->process && WaitForSingleObject(it->process, left) == WAIT_OBJECT_0) {
      CloseHandle(it->process);
      ended.push_back(it->program);
      it = procs.erase(it);
    } else {
      ++it;
    }
  }
}

// The Restart Manager ends programs of other sessions through their
// windows (WM_QUERYENDSESSION, WM_CLOSE); loaded at run time, it is absent
// or a stub on some systems.
void ask_restart_manager(const std::vector<Found>& procs) {
  HMODULE rm = LoadLibraryW(L"rstrtmgr.dll");
  if (!rm) return;
  using Start = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
  using Register = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
  using Shutdown = DWORD(WINAPI*)(DWORD, ULONG, RM_WRITE_STATUS_CALLBACK);
  using End = DWORD(WINAPI*)(DWORD);
  auto start = reinterpret_cast<Start>(reinterpret_cast<void*>(GetProcAddress(rm, "RmStartSession")));
  auto reg = reinterpret_cast<Register>(reinterpret_cast<void*>(GetProcAddress(rm, "RmRegisterResources")));
  auto shut = reinterpret_cast<Shutdown>(reinterpret_cast<void*>(GetProcAddress(rm, "RmShutdown")));
  auto end = reinterpret_cast<End>(reinterpret_cast<void*>(GetProcAddress(rm, "RmEndSession")));
  if (start && reg && shut && end) {
    std::vector<std::wstring> paths;
    for (const auto& p : procs) {
      wchar_t path[MAX_PATH * 2];
      DWORD n = MAX_PATH * 2;
      if (p.process && QueryFullProcessImageNameW(p.process, 0, path, &n)) paths.emplace_back(path, n);
    }
    std::vector<LPCWSTR> files;
    for (const auto& p : paths) files.push_back(p.c_str());
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (!files.empty() && start(&session, 0, key) == ERROR_SUCCESS) {
      if (reg(session, static_cast<UINT>(files.size()), files.data(), 0, nullptr, 0, nullptr) == ERROR_SUCCESS)
        shut(session, 0, nullptr);
      end(session);
    }
  }
  FreeLibrary(rm);
}

}  // namespace

bool listen_for_end_request(std::function<void()> on_end) {
  HANDLE events[2] = {machine_event(SYNCHRONIZE), user_event()};
  std::vector<HANDLE> waits;
  for (HANDLE h : events)
    if (h) waits.push_back(h);
  if (waits.empty()) return false;
  std::thread([waits, on_end = std::move(on_end)] {
    const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    if (w >= WAIT_OBJECT_0 + waits.size()) return;
    g_end_requested = true;
    on_end();
  }).detach();
  return true;
}

bool end_requested_or_installing() {
  if (g_end_requested) return true;
  if (HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\_MSIExecute")) {
    CloseHandle(h);
    return true;
  }
  return false;
}

EndResult end_running_programs(const std::vector<std::string>& exe_names,
                               const std::vector<std::string>& window_classes, int timeout_ms) {
  EndResult result;
  // The events are put out for as long as this waits, and taken back after,
  // so that programs started later run.
  HANDLE events[2] = {machine_event(EVENT_MODIFY_STATE | SYNCHRONIZE), user_event()};
  for (HANDLE h : events)
    if (h) SetEvent(h);
  const ULONGLONG put_out = GetTickCount64();
  WindowSweep sweep;
  for (const auto& c : window_classes) sweep.classes.push_back(to_wide(c));
  EnumDesktopsW(GetProcessWindowStation(), sweep_desktop, reinterpret_cast<LPARAM>(&sweep));

  std::vector<std::wstring> names;
  for (const auto& n : exe_names) names.push_back(to_wide(n));
  auto procs = find_processes(names);
  const DWORD total = static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 0);
  wait_all(procs, total / 2, result.ended);
  // A program started meanwhile (a watchdog that raced the request) is
  // waited for too: the request is still out, so it ends at once.
  for (auto& p : find_processes(names)) {
    bool known = false;
    for (const auto& q : procs) known = known || q.program.pid == p.program.pid;
    if (known) {
      if (p.process) CloseHandle(p.process);
    } else {
      procs.push_back(p);
    }
  }
  if (!procs.empty()) {
    ask_restart_manager(procs);
    wait_all(procs, total - total / 2, result.ended);
  }
  // Out for a second at least (or the whole time-out when shorter), even
  // when nothing was found running: a program that has just started and
  // whose listener is not waiting yet still hears it.
  const ULONGLONG least = std::min<ULONGLONG>(1000, total);
  const ULONGLONG out_for = GetTickCount64() - put_out;
  if (out_for < least) Sleep(static_cast<DWORD>(least - out_for));
  for (HANDLE h : events)
    if (h) {
      ResetEvent(h);
      CloseHandle(h);
    }
  for (auto& p : procs) {
    result.left.push_back(p.program);
    if (p.process) CloseHandle(p.process);
  }
  return result;
}

}  // namespace quelvar::platform
