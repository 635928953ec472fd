// The launcher on Windows. The start flow runs on the main thread, the tray
// on a thread of its own; the main thread then watches the helper: every
// HELPER_CHECK_SECONDS, and at once when the tray or a second launcher asks.
//
//   quelvar-launcher.exe [--silent]   start (or ask the running one to look
//                                     at its helper and open the page)
//   quelvar-launcher.exe --quit       end every running launcher and helper
//                                     (any desktop or session it can reach);
//                                     non-zero, naming what survived, when
//                                     one did. The installer adds
//                                     --from-installer (it runs this from the
//                                     package): a launcher ended is noted
//   quelvar-launcher.exe --uninstall  --quit, then remove the autostart
//                                     value and the log folder (the
//                                     installer's removal runs it)
//   quelvar-launcher.exe --apply-autostart
//                                     the deployed Autostart setting: "1"
//                                     sets this user's autostart, "0"
//                                     removes it (the installer runs it)
//   quelvar-launcher.exe --silent --autostart
//                                     the per-machine package's logon entry:
//                                     starts only when Autostart is "1"
//   quelvar-launcher.exe --upgrade-done
//                                     the installer's last step of an upgrade
//                                     or repair (see installer_mark)
//   quelvar-launcher.exe --silent --after-install
//                                     started by the installer: goes on only
//                                     when the install ended a launcher
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/browser.hpp"
#include "launcher/start_flow.hpp"
#include "launcher/supervisor.hpp"
#include "launcher/tray_win.hpp"
#include "platform/end_request.hpp"
#include "platform/http_client.hpp"
#include "platform/process_exit.hpp"
#include "platform/self_exe.hpp"
#include "platform/win_text.hpp"

namespace {

using namespace quelvar::launcher;

HANDLE g_interrupted = nullptr;
HANDLE g_check_now = nullptr;
std::atomic<bool> g_open_after_check{false};

// The helper's hidden window (helper/app/helper_main.hpp).
const wchar_t* const HELPER_WINDOW = L"QuelvarHelperWindow";

BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    SetEvent(g_interrupted);
    return TRUE;
  }
  return FALSE;
}

bool has_arg(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// The marks the installer's steps leave in %LOCALAPPDATA%\Quelvar for later
// ones: "launcher-ended-by-installer" (its --quit ended a launcher, which
// --after-install starts again) and "update-underway" (an upgrade or a
// repair began: the earlier version's removal that an upgrade runs keeps
// the user's autostart value and log folder, as some installers run that
// removal without saying it is part of an upgrade; --upgrade-done, or ten
// minutes, ends it).
std::filesystem::path installer_mark(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(buf) / L"Quelvar" / name;
}
const wchar_t* const ENDED_MARK = L"launcher-ended-by-installer";
const wchar_t* const UPDATE_MARK = L"update-underway";

void put_mark(const std::filesystem::path& mark) {
  if (mark.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(mark.parent_path(), ec);
  std::ofstream(mark).put('1');
}

bool update_underway() {
  const auto mark = installer_mark(UPDATE_MARK);
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(mark, ec);
  if (ec) return false;
  return std::filesystem::file_time_type::clock::now() - written < std::chrono::minutes(10);
}

// Ends every running launcher and helper, on any desktop or session this
// process may reach (platform/end_request.hpp), then a helper still on the
// port without either (one started by hand, of another folder: /shutdown).
// Non-zero, with a sentence naming what survived, when anything did.
int quit_running(const Settings& settings, bool from_installer) {
  const std::string launcher_exe = quelvar::platform::to_utf8(
      std::filesystem::path(quelvar::platform::to_wide(quelvar::platform::executable_path())).filename().wstring());
  // Run from the package, this program has a temporary name: the
  // installed launcher's name is looked for too.
  std::vector<std::string> names = {"quelvar-launcher.exe", setting_string(settings, "helper_exe")};
  if (!launcher_exe.empty() && launcher_exe != names[0]) names.push_back(launcher_exe);
  const auto result = quelvar::platform::end_running_programs(
      names, {quelvar::platform::to_utf8(TRAY_WINDOW_CLASS), quelvar::platform::to_utf8(HELPER_WINDOW)}, 10000);
  const auto& left = result.left;
  if (from_installer) {
    // The installer runs this before an upgrade or a repair only.
    put_mark(installer_mark(UPDATE_MARK));
    bool launcher_ended = false;
    for (const auto& p : result.ended) launcher_ended = launcher_ended || p.name != names[1];
    if (launcher_ended) put_mark(installer_mark(ENDED_MARK));
  }
  const int port = setting_int(settings, "helper_port");
  if (helper_is_running(port)) {
    quelvar::platform::http_request("POST", setting_string(settings, "helper_url") + "/shutdown", {}, "", 2.0);
    for (int i = 0; i < 100 && helper_is_running(port); ++i) Sleep(100);
  }
  std::string survivors;
  for (const auto& p : left)
    survivors += (survivors.empty() ? "" : ", ") + p.name + " (proceso " + std::to_string(p.pid) + ")";
  if (helper_is_running(port))
    survivors += (survivors.empty() ? "" : ", ") + std::string("un programa en el puerto ") + std::to_string(port);
  if (survivors.empty()) std::printf("[launcher] Quelvar cerrado\n");
  else std::printf("[launcher] No pude cerrar Quelvar del todo: sigue en marcha %s\n", survivors.c_str());
  std::fflush(stdout);
  return survivors.empty() ? 0 : 1;
}

// What a full removal leaves nothing of: the autostart value and the log
// folder under %LOCALAPPDATA%\Quelvar (the folder too when nothing else is in it).
// False when the log folder is still there.
bool forget_user_state() {
  autostart_disable();
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return true;
  std::error_code ec;
  const std::filesystem::path data = std::filesystem::path(buf) / L"Quelvar";
  // A helper that just ended may hold its log open a while longer (the file
  // cannot be deleted until the system closed it; seen for seconds under
  // Wine): tried again for up to 10 s.
  std::error_code failure;
  for (int i = 0; i < 100; ++i) {
    std::filesystem::remove_all(data / L"logs", failure);
    if (!std::filesystem::exists(data / L"logs", ec)) break;
    Sleep(100);
  }
  std::filesystem::remove(data, ec);  // only when empty
  if (!std::filesystem::exists(data / L"logs", ec)) return true;
  std::printf("[launcher] No pude borrar la carpeta de registros %s: %s\n",
              quelvar::platform::to_utf8((data / L"logs").wstring()).c_str(), failure.message().c_str());
  std::fflush(stdout);
  return false;
}

// A second launcher asks the running one (through its hidden window) to
// look at the helper and, unless silent, open the page.
bool ask_running_launcher(bool open_page) {
  HWND hwnd = FindWindowW(TRAY_WINDOW_CLASS, nullptr);
  return hwnd && PostMessageW(hwnd, WM_QUELVAR_CHECK_AND_OPEN, open_page ? 1 : 0, 0);
}

std::string restarted_tooltip() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
  return std::string(TRAY_TOOLTIP_RESTARTED) + hhmm + ")";
}

// The resident loop: looks at the helper, starts it again when it is gone,
// and says so in the tooltip, until a console interrupt.
void watch_helper(Win32Tray& tray, const Settings& settings) {
  HANDLE waits[] = {g_interrupted, g_check_now};
  bool port_taken_said = false;
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, HELPER_CHECK_SECONDS * 1000);
    if (w == WAIT_OBJECT_0) return;
    // While this launcher is being ended, or an installation runs (it may be
    // replacing the helper), no helper is started: old and new must not mix.
    if (quelvar::platform::end_requested_or_installing()) continue;
    const bool open_page = g_open_after_check.exchange(false);
    const HelperCheck look = check_helper(settings);
    if (look != HelperCheck::PortTaken) port_taken_said = false;
    switch (look) {
      case HelperCheck::Answering:
        break;
      case HelperCheck::PortTaken:
        // Said once; no helper is started until the port is free again.
        if (!port_taken_said) {
          std::printf(
              "[launcher] otro programa ocupa el puerto %d: no inicio el helper hasta que quede libre; "
              "tooltip: %s\n",
              setting_int(settings, "helper_port"), TRAY_TOOLTIP_DOWN);
          std::fflush(stdout);
          tray.set_tooltip(TRAY_TOOLTIP_DOWN);
          port_taken_said = true;
        }
        continue;
      case HelperCheck::Restarted: {
        const std::string tip = restarted_tooltip();
        std::printf("[launcher] el helper no respondía: lo inicié de nuevo; tooltip: %s\n", tip.c_str());
        std::fflush(stdout);
        tray.set_tooltip(tip);
        break;
      }
      case HelperCheck::Down:
        std::printf("[launcher] el helper no responde y no pude iniciarlo de nuevo; tooltip: %s\n", TRAY_TOOLTIP_DOWN);
        std::fflush(stdout);
        tray.set_tooltip(TRAY_TOOLTIP_DOWN);
        continue;  // no page over a helper that is not there
    }
    if (open_page) {
      const std::string url = _login_url(settings);
      if (open_browser_debounced(url)) show_message(message_browser_failed(url).text, "Aviso");
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(quelvar::platform::to_utf8(argv[i]));

  if (has_arg(args, "--quit") || has_arg(args, "--uninstall")) {
    int code = quit_running(load_config(), has_arg(args, "--from-installer"));
    if (has_arg(args, "--uninstall")) {
      if (update_underway()) {
        std::printf("[launcher] actualización en curso: conservo el inicio automático y los registros\n");
      } else if (!forget_user_state() && quit_running(load_config(), false) == 0) {
        // A helper that came back meanwhile (it holds its log) was ended again.
        forget_user_state();
      }
    }
    return code;
  }
  if (has_arg(args, "--upgrade-done")) {
    std::error_code ec;
    std::filesystem::remove(installer_mark(UPDATE_MARK), ec);
    return 0;
  }

  if (has_arg(args, "--apply-autostart")) {
    const auto deployed = deployed_autostart();
    if (deployed == true) return autostart_enable() ? 0 : 1;
    if (deployed == false) return autostart_disable() ? 0 : 1;
    return 0;
  }
  if (has_arg(args, "--after-install")) {
    // Started by the installer: goes on only when the install ended a
    // launcher of this user.
    const auto mark = installer_mark(ENDED_MARK);
    std::error_code ec;
    if (mark.empty() || !std::filesystem::remove(mark, ec)) return 0;
  }
  if (has_arg(args, "--autostart") && deployed_autostart() != true) {
    std::printf("[launcher] inicio de sesión: Autostart no vale 1, no me quedo\n");
    std::fflush(stdout);
    return 0;
  }

  // An end request (the installer, --quit from any session) closes the
  // tray as its menu's "Cerrar" does; before the tray is up, the process
  // just ends.
  quelvar::platform::listen_for_end_request([] {
    HWND tray = FindWindowW(TRAY_WINDOW_CLASS, nullptr);
    DWORD pid = 0;
    if (tray) GetWindowThreadProcessId(tray, &pid);
    if (tray && pid == GetCurrentProcessId()) {
      PostMessageW(tray, WM_CLOSE, 0, 0);
      Sleep(3000);
    }
    quelvar::platform::immediate_exit(0);
  });
  set_running_instance_channel(ask_running_launcher);
  StartResult start = run_start_flow(args);
  if (!start.resident) return start.exit_code;

  auto tray = try_setup_tray(start.settings);
  if (!tray) {
    release_singleton_lock();
    return 0;
  }
  g_interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_check_now = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  tray->set_on_check([](bool open_page) {
    if (open_page) g_open_after_check = true;
    SetEvent(g_check_now);
  });
  // A console interrupt (development runs) ends the resident loop and gives
  // the lock up; the tray keeps the process alive until its quit entry.
  SetConsoleCtrlHandler(on_console_event, TRUE);
  std::printf("[launcher] en la bandeja; vigilo el helper cada %d s\n", HELPER_CHECK_SECONDS);
  std::fflush(stdout);
  watch_helper(*tray, start.settings);
  release_singleton_lock();
  tray->join();
  return 0;
}
