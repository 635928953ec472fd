/*
 * Nothing happens here: listening reports false, no end is ever pending, and both result lists
 * stay empty.
 */
#include "platform/end_request.hpp"

namespace quelvar::platform {

bool listen_for_end_request(std::function<void()>) { return false; }

bool end_requested_or_installing() { return false; }

EndResult end_running_programs(const std::vector<std::string>&, const std::vector<std::string>&, int) { return {}; }

}  // namespace quelvar::platform
