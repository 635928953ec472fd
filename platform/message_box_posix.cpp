#include "platform/message_box.hpp"

#include <cstdio>

namespace quelvar::platform {

void print_message_box(const std::string& text, const std::string& title) {
  std::printf("[%s] %s\n", title.c_str(), text.c_str());
  std::fflush(stdout);
}

// The portable layer has no window system; the launcher's desktop view
// shows real boxes where a display exists.
void show_message_box(const std::string& text, const std::string& title, unsigned /*style*/) {
  print_message_box(text, title);
}

}  // namespace quelvar::platform
