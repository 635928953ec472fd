// The tray on Windows: a notification-area icon (Shell_NotifyIconW) with the
// launcher's popup menu, run on a thread of its own.
#pragma once
#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/tray_model.hpp"

namespace quelvar::launcher {

class Win32Tray {
 public:
  explicit Win32Tray(const Settings& settings);
  ~Win32Tray();
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;
  // Blocks until the icon's loop ends.
  void join();
  // Waits until the tray thread has set up its hidden window (true) or
  // given up because the window could not be made (false; the thread ends).
  bool wait_until_set_up();
  // Replaces the icon's tooltip (any thread).
  void set_tooltip(const std::string& text);
  // Called (on the tray thread, without waiting) when the helper should be
  // looked at now: the menu opened (open_page false), "Abrir Quelvar" or a
  // second launcher's request (open_page true: the page once it answers).
  void set_on_check(std::function<void(bool open_page)> fn);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void run();
  void add_icon();
  void show_menu();
  void run_entry(const MenuEntry& e);
  void stop();

  TrayContext ctx_;
  std::function<void(bool)> on_check_;
  std::mutex tip_mutex_;
  std::string tooltip_ = TRAY_TOOLTIP;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  // When the waits for a desktop and for the shell's notification area end.
  std::chrono::steady_clock::time_point icon_deadline_;
  int icon_retried_ = 0;
  bool icon_given_up_said_ = false;
  std::promise<bool> set_up_;
  std::future<bool> set_up_result_ = set_up_.get_future();
  std::thread thread_;
};

// The class of the tray's hidden top-level window. Another launcher finds
// it to pass requests on; closing it (WM_CLOSE, WM_QUERYENDSESSION: the
// installer, --quit, Windows' Restart Manager) quits as the menu's "Cerrar".
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"QuelvarTrayWindow";
// Posted to that window: look at the helper now and open the page.
inline constexpr UINT WM_QUELVAR_CHECK_AND_OPEN = WM_APP + 2;

// The embedded brand mark, else the generated violet square.
HICON _generate_default_icon();
// "assets\tray.ico" when it loads, else _generate_default_icon().
HICON tray_hicon();

// The tray, its loop already running on its own thread; nothing when its
// window could not be made within the wait for a desktop (it says so), so
// the caller ends instead of waiting for ever behind an icon that does not
// exist.
std::unique_ptr<Win32Tray> try_setup_tray(const Settings& settings);

}  // namespace quelvar::launcher
