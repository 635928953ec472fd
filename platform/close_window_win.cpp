#include "platform/close_window.hpp"

#include <windows.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {
std::function<void()> g_on_close;
std::atomic<bool> g_closing{false};

void close_once() {
  if (!g_closing.exchange(true) && g_on_close) g_on_close();
}

LRESULT CALLBACK close_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Restart Manager asks with ENDSESSION_CLOSEAPP; logoff and shutdown
      // ask too. Yes, and end at once: nothing here waits for the user.
      close_once();
      return TRUE;
    case WM_ENDSESSION:
      if (wp) close_once();
      return 0;
    case WM_CLOSE:
      close_once();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}
}  // namespace

bool start_close_window(const std::string& window_class, std::function<void()> on_close) {
  g_on_close = std::move(on_close);
  std::promise<bool> made;
  auto result = made.get_future();
  std::thread([cls = to_wide(window_class), made = std::move(made)]() mutable {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = close_window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = cls.c_str();
    RegisterClassExW(&wc);
    // Top-level (no parent) and never shown: FindWindow and the Restart
    // Manager see it, the user does not.
    HWND hwnd = CreateWindowExW(0, cls.c_str(), cls.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    made.set_value(hwnd != nullptr);
    if (!hwnd) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }).detach();
  return result.get();
}

}  // namespace quelvar::platform
