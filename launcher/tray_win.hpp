// The tray on Windows: a notification-area icon (Shell_NotifyIconW) with the
// launcher's popup menu, run on a thread of its own.
#pragma once
#include <windows.h>

#include <memory>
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

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void run();
  void add_icon();
  void show_menu();
  void stop();

  TrayContext ctx_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  std::thread thread_;
};

// The embedded brand mark, else the generated violet square.
HICON _generate_default_icon();
// "assets\tray.ico" when it loads, else _generate_default_icon().
HICON tray_hicon();

// The tray, its loop already running on its own thread.
std::unique_ptr<Win32Tray> try_setup_tray(const Settings& settings);

}  // namespace quelvar::launcher
