// Asking every running launcher and helper to end, whatever desktop or
// session they run in: the installer (which may run as SYSTEM, with the
// programs in users' sessions) and `quelvar-launcher.exe --quit` use it.
// Windows: two named manual-reset events the programs wait on,
// "Global\Quelvar.End.Machine" (only SYSTEM and administrators may set it;
// every user may wait on it) and "Global\Quelvar.End.<user SID>" (the
// user's own); then the hidden windows of programs that do not wait on them
// (earlier versions) on every desktop of the window station, then the
// Restart Manager for what still runs. POSIX programs end on signals:
// there nothing listens and nothing is asked.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace quelvar::platform {

// Calls `on_end` once, on a thread of its own, when an end request comes.
// False when no request can reach this program (it runs on without).
bool listen_for_end_request(std::function<void()> on_end);

// True once an end request reached this program, and while an installation
// runs (Windows Installer's "_MSIExecute" mutex exists): a watchdog starts
// no program then.
bool end_requested_or_installing();

// A program still running after an end request.
struct RunningProgram {
  std::string name;  // "quelvar-helper.exe"
  unsigned long pid = 0;
};

struct EndResult {
  std::vector<RunningProgram> ended;  // running when asked, gone since
  std::vector<RunningProgram> left;   // still running
};

// Puts the request out (for a second at least, or `timeout_ms` when that is
// shorter, so that a program that has just started hears it too), closes
// the windows of `window_classes` on every desktop, and waits up to
// `timeout_ms` for every process named one of `exe_names` (other than this
// one) to end; asks the Restart Manager to end the ones left.
EndResult end_running_programs(const std::vector<std::string>& exe_names,
                               const std::vector<std::string>& window_classes, int timeout_ms);

}  // namespace quelvar::platform
