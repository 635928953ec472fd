/*
 * Shows the text with MessageBoxW and falls back to printing it when the call returns 0, its sign
 * of failure.
 */
#include "platform/message_box.hpp"

#include <windows.h>

#include <cstdio>

#include "platform/win_text.hpp"

namespace quelvar::platform {

void print_message_box(const std::string& text, const std::string& title) {
  std::printf("[%s] %s\n", title.c_str(), text.c_str());
  std::fflush(stdout);
}

void show_message_box(const std::string& text, const std::string& title, unsigned style) {
  std::string crlf;  // the box wants Windows line breaks
  for (char c : text) {
    // A line feed gains a carriage return before it: "a\nb" becomes "a\r\nb".
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (MessageBoxW(nullptr, to_wide(crlf).c_str(), to_wide(title).c_str(), style | MB_SETFOREGROUND) == 0)
    print_message_box(text, title);
}

}  // namespace quelvar::platform
