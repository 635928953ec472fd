// What the tray shows and does, apart from any window system.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/settings.hpp"

namespace quelvar::launcher {

inline constexpr const char* TRAY_NAME = "quelvar";
inline constexpr const char* TRAY_TOOLTIP = "Quelvar \u00b7 Activo";
// After the watch found the helper gone: started again at {HH:MM}, or not.
inline constexpr const char* TRAY_TOOLTIP_RESTARTED = "Quelvar \u00b7 Activo (helper reiniciado a las ";
inline constexpr const char* TRAY_TOOLTIP_DOWN = "Quelvar \u00b7 Helper detenido: no pude reiniciarlo";
inline constexpr const char* LABEL_OPEN = "\U0001F4C2 Abrir Quelvar";
inline constexpr const char* LABEL_AUTOSTART = "Iniciar con Windows";
inline constexpr const char* LABEL_QUIT = "\u274C Cerrar Quelvar";

// The running icon as the menu actions see it.
struct TrayContext {
  Settings settings;
  std::function<void()> refresh_menu;  // re-read the check mark
  std::function<void()> stop_icon;
};

void on_open(const TrayContext& ctx);
void on_toggle_autostart(const TrayContext& ctx);
bool is_autostart_checked();
[[noreturn]] void on_quit(const TrayContext& ctx);

enum class EntryKind { Action, Separator, Check };

struct MenuEntry {
  EntryKind kind;
  const char* label;  // "" for separators
  bool is_default;
  void (*action)(const TrayContext&);
  bool (*checked)();
};

// The menu, top to bottom.
const std::vector<MenuEntry>& tray_menu();

// Autostart at logon for this launcher executable ("--silent").
bool autostart_is_enabled();
bool autostart_enable();
bool autostart_disable();

// Image sources. "assets/tray.ico" in the launcher's folder:
std::string tray_icon_file();
// The embedded brand mark as PNG bytes (empty when the text does not decode).
std::vector<std::uint8_t> brand_mark_png();
// The last resort: 64 x 64 RGBA, transparent, with a filled rounded square
// from (0,0) to (63,63), radius 14, in violet 124/77/219.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row, 4 bytes a pixel
};
RgbaImage generated_icon_rgba();

// Standard base64 (RFC 4648 section 4, with padding). False on any other text.
bool base64_decode(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace quelvar::launcher
