/*
 * Answers every name with nothing, without looking anywhere.
 */
#include "platform/deployed_settings.hpp"

namespace quelvar::platform {

std::optional<std::string> deployed_setting(const std::string&) { return std::nullopt; }

}  // namespace quelvar::platform
