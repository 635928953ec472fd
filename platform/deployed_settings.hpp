// Settings an administrator set when deploying: the installer's properties,
// or values a policy or `reg add` wrote later, kept where an upgrade or a
// repair does not overwrite them.
#pragma once
#include <optional>
#include <string>

namespace quelvar::platform {

// Where the values live, for messages and documentation.
inline constexpr const char* DEPLOYED_SETTINGS_KEY = "Software\\Quelvar\\Settings";

// The value called `name`: Windows reads HKCU\Software\Quelvar\Settings,
// then HKLM\Software\Quelvar\Settings (a text value; an empty one counts as
// unset). POSIX has no such place: always nothing.
std::optional<std::string> deployed_setting(const std::string& name);

}  // namespace quelvar::platform
