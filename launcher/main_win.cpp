// The launcher on Windows. The start flow runs on the main thread, the tray
// on a thread of its own; the main thread then sleeps in 60-second steps.
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/start_flow.hpp"
#include "launcher/tray_win.hpp"
#include "platform/win_text.hpp"

namespace {

HANDLE g_interrupted = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    SetEvent(g_interrupted);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace quelvar::launcher;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(quelvar::platform::to_utf8(argv[i]));

  StartResult start = run_start_flow(args);
  if (!start.resident) return start.exit_code;

  auto tray = try_setup_tray(start.settings);
  if (!tray) {
    release_singleton_lock();
    return 0;
  }
  // A console interrupt (development runs) ends the resident loop and gives
  // the lock up; the tray keeps the process alive until its quit entry.
  g_interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  while (WaitForSingleObject(g_interrupted, 60000) == WAIT_TIMEOUT) {
  }
  release_singleton_lock();
  tray->join();
  return 0;
}
