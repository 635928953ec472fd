// A hidden top-level window through which Windows, the installer and the
// Restart Manager can ask a program without a visible window to end: it
// answers WM_CLOSE, WM_QUERYENDSESSION and WM_ENDSESSION by calling
// `on_close` once (on the window's own thread). POSIX programs end on
// signals instead: there it does nothing.
#pragma once
#include <functional>
#include <string>

namespace quelvar::platform {

// Starts the window, of class `window_class`, on a thread of its own; false
// when it could not be made (the program runs on without it).
bool start_close_window(const std::string& window_class, std::function<void()> on_close);

}  // namespace quelvar::platform
