/*
 * Holds the tray's menu as a table of labels and function pointers, the actions behind it, and the
 * sources for its icon. A view walks tray_menu(), fills a TrayContext with its own callbacks and
 * hands that to the action chosen, so no window code is needed here. The autostart state is not
 * cached: each query asks the platform, which keeps the menu in step with changes made elsewhere.
 */
#include "launcher/tray_model.hpp"

#include <cstdio>
#include <filesystem>

#include "helper/common/base64.hpp"
#include "launcher/browser.hpp"
#include "platform/autostart.hpp"
#include "platform/http_client.hpp"
#include "platform/process_exit.hpp"
#include "platform/self_exe.hpp"
#include "platform/utf8_path.hpp"

namespace quelvar::launcher {

namespace {

// The included text has to be string literals only; the semicolon follows on its own line because
// an #include takes up the whole line.
const char* const MARK_PNG_B64 =
#include "launcher/brand_mark.inc"
    ;

std::string own_executable() {
  std::filesystem::path exe = std::filesystem::u8path(platform::executable_path());
  if (exe.empty()) return {};
  std::error_code ec;
  // Links are resolved so that autostart names the real file; if that fails, the path as reported
  // is used.
  auto resolved = std::filesystem::canonical(exe, ec);
  return platform::utf8_path(ec ? exe : resolved);
}

}  // namespace

void on_open(const TrayContext& ctx) { open_url_in_default_browser(_login_url(ctx.settings)); }

bool is_autostart_checked() { return autostart_is_enabled(); }

void on_toggle_autostart(const TrayContext& ctx) {
  // The stored state decides, not the mark in the menu, and the refresh then shows what was really
  // stored, even when the change failed.
  if (autostart_is_enabled()) autostart_disable();
  else autostart_enable();
  if (ctx.refresh_menu) ctx.refresh_menu();
}

void on_quit(const TrayContext& ctx) {
  // The helper ends shortly after it answers; a helper already gone is fine.
  platform::http_request("POST", setting_string(ctx.settings, "helper_url") + "/shutdown", {}, "", 2.0);
  // The request and the icon's removal must come before the exit, which does not return. An icon
  // not removed could linger in the tray after the process is gone.
  if (ctx.stop_icon) ctx.stop_icon();
  platform::immediate_exit(0);
}

const std::vector<MenuEntry>& tray_menu() {
  // Built on the first call and kept until the program ends. Separators have a null action, and
  // only the Check entry has a checked function, so views test the kind before calling either.
  static const std::vector<MenuEntry> MENU = {
      {EntryKind::Action, LABEL_OPEN, true, on_open, nullptr},
      {EntryKind::Separator, "", false, nullptr, nullptr},
      {EntryKind::Check, LABEL_AUTOSTART, false, on_toggle_autostart, is_autostart_checked},
      {EntryKind::Separator, "", false, nullptr, nullptr},
      {EntryKind::Action, LABEL_QUIT, false, on_quit, nullptr},
  };
  return MENU;
}

bool autostart_is_enabled() { return platform::autostart_is_set(); }

bool autostart_enable() {
  std::string error;
  if (platform::autostart_set(own_executable(), error)) return true;
  std::printf("Error activando autostart: %s\n", error.c_str());
  std::fflush(stdout);
  return false;
}

bool autostart_disable() {
  std::string error;
  if (platform::autostart_remove(error)) return true;
  std::printf("Error desactivando autostart: %s\n", error.c_str());
  std::fflush(stdout);
  return false;
}

std::string tray_icon_file() {
  return platform::utf8_path(std::filesystem::u8path(app_dir()) / "assets" / "tray.ico");
}

std::vector<std::uint8_t> brand_mark_png() {
  std::vector<std::uint8_t> png;
  if (!base64_decode(MARK_PNG_B64, png)) png.clear();
  return png;
}

RgbaImage generated_icon_rgba() {
  constexpr int SIZE = 64;
  constexpr int RADIUS = 14;
  constexpr std::uint8_t FILL[4] = {124, 77, 219, 255};
  RgbaImage img{SIZE, SIZE, std::vector<std::uint8_t>(SIZE * SIZE * 4, 0)};
  // Corner arcs are centred RADIUS pixels in from each side of the box
  // (0,0)-(63,63); a pixel is filled when its centre lies in the shape.
  const double lo = RADIUS, hi = SIZE - 1 - RADIUS;
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      // Distance to the nearest arc centre, 0 in the straight middle from 14 to 49. Pixel (4,4)
      // gives 10 and 10: 200 exceeds 196, so it stays transparent; (5,4) gives 9 and 10: 181, so
      // it is filled.
      double dx = x < lo ? lo - x : (x > hi ? x - hi : 0);
      double dy = y < lo ? lo - y : (y > hi ? y - hi : 0);
      if (dx * dx + dy * dy > RADIUS * RADIUS) continue;
      std::copy(FILL, FILL + 4, img.pixels.begin() + (y * SIZE + x) * 4);
    }
  }
  return img;
}

bool base64_decode(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::optional<std::string> bytes = common::base64_decode(text);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

}  // namespace quelvar::launcher
