/*
 * Reports success at once and drops the callback without calling it.
 */
#include "platform/close_window.hpp"

namespace quelvar::platform {

bool start_close_window(const std::string&, std::function<void()>) { return true; }

}  // namespace quelvar::platform
