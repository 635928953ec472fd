// The launcher's start: one instance, a helper that answers, the login page.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "launcher/settings.hpp"

namespace quelvar::launcher {

inline constexpr const char* MUTEX_NAME = "Global\\QuelvarLauncherMutex_v1";

bool acquire_singleton_lock();
void release_singleton_lock();

// A message box (default title "Quelvar", style information). Goes to the
// box set with set_message_box, else to the platform's.
void show_message(const std::string& text, const std::string& title = "Quelvar", unsigned style = 0x40);
using MessageBoxFn = std::function<void(const std::string& text, const std::string& title, unsigned style)>;
void set_message_box(MessageBoxFn fn);

// The start-up messages (title, style, text).
struct StartMessage {
  const char* title;
  unsigned style;
  std::string text;
};
StartMessage message_helper_missing(const std::string& path);   // A
StartMessage message_launch_failed(const std::string& error);   // B
StartMessage message_helper_silent();                           // C
StartMessage message_browser_failed(const std::string& url);    // D

bool is_silent(const std::vector<std::string>& args);

// How a second launcher reaches the one that runs: asks it to look at its
// helper (starting it again when gone) and, when `open_page`, to open the
// page. False when it could not be reached; the second launcher then opens
// the page itself when a helper answers. Set by the platform's view.
using RunningInstanceChannel = std::function<bool(bool open_page)>;
void set_running_instance_channel(RunningInstanceChannel channel);

struct StartResult {
  bool resident = false;  // go on to the tray (the lock is held)
  int exit_code = 0;      // when not resident
  Settings settings;
};

// Steps up to the tray: settings, lock, helper found or started and
// answering, login page opened. Ends with an exit code, or resident.
StartResult run_start_flow(const std::vector<std::string>& args);

}  // namespace quelvar::launcher
