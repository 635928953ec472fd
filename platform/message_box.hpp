// A blocking message box with no owner window.
#pragma once
#include <string>

namespace quelvar::platform {

// Message box styles (the Win32 values).
inline constexpr unsigned MB_STYLE_ERROR = 0x10;
inline constexpr unsigned MB_STYLE_WARNING = 0x30;
inline constexpr unsigned MB_STYLE_INFORMATION = 0x40;

// Shows `text` under `title` and returns when the user closes the box.
// Where the system has no message box the text is printed to standard output
// as "[{title}] {text}".
void show_message_box(const std::string& text, const std::string& title, unsigned style);

// The printed form used where no box can be shown.
void print_message_box(const std::string& text, const std::string& title);

}  // namespace quelvar::platform
