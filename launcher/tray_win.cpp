#include "launcher/tray_win.hpp"

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cwchar>

#include "helper/common/test_hooks.hpp"
#include "platform/win_text.hpp"

namespace quelvar::launcher {

namespace {
constexpr UINT WM_TRAY = WM_APP + 1;
constexpr UINT TRAY_ID = 1;
constexpr UINT_PTR ICON_RETRY_TIMER = 1;
const wchar_t* const WINDOW_CLASS = TRAY_WINDOW_CLASS;

// How long the launcher waits for a desktop to make its hidden window on,
// and for a shell to take its icon: at logon the session's shell may come
// up well after the Run entries start (and under Wine its desktop process
// may be starting or ending). 60 s; a test build takes
// QUELVAR_TEST_TRAY_WAIT_SECONDS instead when it holds a positive number.
std::chrono::milliseconds tray_wait() {
  const double seconds = common::test_hook_number("QUELVAR_TEST_TRAY_WAIT_SECONDS").value_or(60.0);
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}
}  // namespace

HICON _generate_default_icon() {
  auto png = brand_mark_png();
  if (!png.empty()) {
    HICON h = CreateIconFromResourceEx(png.data(), static_cast<DWORD>(png.size()), TRUE, 0x00030000, 64, 64,
                                       LR_DEFAULTCOLOR);
    if (h) return h;
  }
  // Reached when there is no embedded mark or it does not load: the square is drawn into a 32-bit
  // bitmap and made into an icon.
  RgbaImage square = generated_icon_rgba();
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = square.width;
  bi.bV5Height = -square.height;  // top-down rows
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  // The source is R, G, B, A, while the masks above put blue in the lowest byte, so red and blue
  // swap: bytes 1, 2, 3, 4 are stored as 3, 2, 1, 4.
  for (size_t i = 0; i + 3 < square.pixels.size(); i += 4) {
    out[i] = square.pixels[i + 2];
    out[i + 1] = square.pixels[i + 1];
    out[i + 2] = square.pixels[i];
    out[i + 3] = square.pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(square.width, square.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON h = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are still ours to delete.
  DeleteObject(mask);
  DeleteObject(color);
  return h;
}

// Asks for the small-icon size, which the notification area uses. A missing file and one that
// fails to load both end in the generated icon.
HICON tray_hicon() {
  std::wstring path = platform::to_wide(tray_icon_file());
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    auto h = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                           GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
    if (h) return h;
  }
  return _generate_default_icon();
}

Win32Tray::Win32Tray(const Settings& settings) {
  ctx_.settings = settings;
  ctx_.refresh_menu = [] {};  // the menu is built afresh, check mark included, each time it opens
  ctx_.stop_icon = [this] { stop(); };
  // Started last, so that run() finds ctx_ already filled in.
  thread_ = std::thread([this] { run(); });
}

Win32Tray::~Win32Tray() {
  // Destroying a std::thread that is still joinable would call std::terminate.
  if (thread_.joinable()) thread_.detach();
}

void Win32Tray::join() {
  if (thread_.joinable()) thread_.join();
}

// A future gives up its value once, so call this a single time per tray; try_setup_tray() already
// does.
bool Win32Tray::wait_until_set_up() { return set_up_result_.get(); }

void Win32Tray::set_on_check(std::function<void(bool)> fn) { on_check_ = std::move(fn); }

void Win32Tray::set_tooltip(const std::string& text) {
  {
    // The lock covers the stored text and is released before the shell call. An unchanged text
    // returns early and costs no shell call.
    std::lock_guard<std::mutex> lock(tip_mutex_);
    if (tooltip_ == text) return;
    tooltip_ = text;
  }
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = TRAY_ID;
  nid.uFlags = NIF_TIP;
  // Copies at most one character less than szTip holds; the zeroed struct supplies the terminator
  // for a longer text.
  std::wcsncpy(nid.szTip, platform::to_wide(text).c_str(), sizeof nid.szTip / sizeof nid.szTip[0] - 1);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void Win32Tray::run() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = WINDOW_CLASS;
  RegisterClassExW(&wc);
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // The window needs the session's desktop: tried again every half second
  // while none answers, up to tray_wait().
  const auto t0 = std::chrono::steady_clock::now();
  icon_deadline_ = t0 + tray_wait();
  int attempts = 0;
  for (;;) {
    hwnd_ = CreateWindowExW(0, WINDOW_CLASS, platform::to_wide(TRAY_NAME).c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                            instance, this);
    if (hwnd_) break;
    const DWORD error = GetLastError();
    ++attempts;
    if (std::chrono::steady_clock::now() >= icon_deadline_) {
      std::printf("[launcher] no hay escritorio para la bandeja tras %d intentos en %lld s (%s): salgo\n", attempts,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count()),
                  platform::win_error_text(error).c_str());
      std::fflush(stdout);
      set_up_.set_value(false);
      return;
    }
    Sleep(500);
  }
  if (attempts > 0) {
    std::printf("[launcher] el escritorio para la bandeja llegó tras %d intentos\n", attempts);
    std::fflush(stdout);
  }
  icon_ = tray_hicon();
  add_icon();
  set_up_.set_value(true);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Win32Tray::add_icon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = TRAY_ID;
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  nid.uCallbackMessage = WM_TRAY;
  nid.hIcon = icon_;
  std::string tip;
  {
    std::lock_guard<std::mutex> lock(tip_mutex_);
    tip = tooltip_;
  }
  std::wcsncpy(nid.szTip, platform::to_wide(tip).c_str(), sizeof nid.szTip / sizeof nid.szTip[0] - 1);
  // The shell may not be up yet at logon, or too busy to answer: tried
  // again every second up to tray_wait() from the start, and whenever the
  // shell says its taskbar is (again) there (TaskbarCreated). An icon that
  // a timed-out request did put up is found by NIM_MODIFY.
  if (Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    KillTimer(hwnd_, ICON_RETRY_TIMER);
    if (icon_retried_) {
      std::printf("[launcher] el ícono llegó a la bandeja tras %d intentos\n", icon_retried_ + 1);
      std::fflush(stdout);
    }
    icon_retried_ = 0;
    return;
  }
  if (std::chrono::steady_clock::now() < icon_deadline_) {
    ++icon_retried_;
    SetTimer(hwnd_, ICON_RETRY_TIMER, 1000, nullptr);
  } else {
    KillTimer(hwnd_, ICON_RETRY_TIMER);
    if (!icon_given_up_said_) {
      std::printf("[launcher] la bandeja no tomó el ícono: sigo vigilando el helper y lo pongo cuando aparezca\n");
      std::fflush(stdout);
      icon_given_up_said_ = true;
    }
  }
}

void Win32Tray::stop() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = TRAY_ID;
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

void Win32Tray::show_menu() {
  if (on_check_) on_check_(false);  // the helper is looked at whenever the menu opens
  const auto& entries = tray_menu();
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    const MenuEntry& e = entries[i];
    if (e.kind == EntryKind::Separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (e.kind == EntryKind::Check && e.checked && e.checked()) flags |= MF_CHECKED;
    // The command id is the index plus one, because TrackPopupMenu returns 0 when nothing is
    // chosen. Entry 0 gets id 1; separators use up an index too, so ids map straight back.
    AppendMenuW(menu, flags, i + 1, platform::to_wide(e.label).c_str());
    if (e.is_default) SetMenuDefaultItem(menu, static_cast<UINT>(i + 1), FALSE);
  }
  POINT pt;
  GetCursorPos(&pt);
  SetForegroundWindow(hwnd_);  // lets the menu close when the user clicks elsewhere
  UINT cmd = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd_, nullptr));
  // An empty message after TrackPopupMenu makes the next opening of the menu behave properly for a
  // notification icon.
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  // The action runs after the menu is destroyed. With cmd 3, entries[2] runs; cmd 0 (dismissed)
  // fails the range check.
  if (cmd >= 1 && cmd <= entries.size() && entries[cmd - 1].action) run_entry(entries[cmd - 1]);
}

void Win32Tray::run_entry(const MenuEntry& e) {
  // Opening the page goes through the watch: a helper found gone is started
  // again first, so the page never opens on nothing.
  if (e.action == on_open && on_check_) on_check_(true);
  else e.action(ctx_);
}

LRESULT CALLBACK Win32Tray::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == WM_TRAY) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP:  // activation runs the default entry
        for (const MenuEntry& e : tray_menu())
          if (e.is_default && e.action) self->run_entry(e);
        return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        self->show_menu();
        return 0;
      default:
        return 0;
    }
  }
  if (self && msg == WM_QUELVAR_CHECK_AND_OPEN) {
    if (self->on_check_) self->on_check_(wp != 0);
    return 0;
  }
  if (self && (msg == WM_CLOSE || msg == WM_QUERYENDSESSION || (msg == WM_ENDSESSION && wp))) {
    // Ends the helper and this process, as "Cerrar Quelvar" does; nothing
    // waits for the user, so the session may end at once.
    on_quit(self->ctx_);
  }
  if (self && msg == WM_TIMER && wp == ICON_RETRY_TIMER) {
    self->add_icon();
    return 0;
  }
  if (self && msg == self->taskbar_created_ && self->taskbar_created_ != 0) {
    self->add_icon();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

std::unique_ptr<Win32Tray> try_setup_tray(const Settings& settings) {
  auto tray = std::make_unique<Win32Tray>(settings);
  if (tray->wait_until_set_up()) return tray;
  // run() returns right after reporting false, so this join is short.
  tray->join();
  return nullptr;
}

}  // namespace quelvar::launcher
