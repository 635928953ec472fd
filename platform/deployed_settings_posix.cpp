/*
 * Answers for systems without a registry: unknown install scope, no deployed values.
 */
#include "platform/deployed_settings.hpp"

namespace quelvar::platform {

InstallScope install_scope() { return InstallScope::Unknown; }

std::vector<common::LayerValue> deployed_values(const std::string&) { return {}; }

}  // namespace quelvar::platform
