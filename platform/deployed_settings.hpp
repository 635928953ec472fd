// Settings an administrator set when deploying: a Group Policy (or Intune)
// value, the installer's properties, or values `reg add` wrote later, kept
// where an upgrade or a repair does not overwrite them.
#pragma once
#include <string>
#include <vector>

#include "common/settings_layers.hpp"

namespace quelvar::platform {

// Where the values live, for messages and documentation.
inline constexpr const char* DEPLOYED_SETTINGS_KEY = "Software\\Quelvar\\Settings";
// The policy key (HKLM only: users cannot write it). Its values come first
// and, when usable, rule alone.
inline constexpr const char* POLICY_KEY = "Software\\Policies\\Quelvar";
// Where each package notes its install folder (HKCU per user, HKLM per
// machine), so a program knows which install it belongs to.
inline constexpr const char* INSTALL_KEY = "Software\\Quelvar";
inline constexpr const char* INSTALL_DIR_VALUE = "InstallDir";

enum class InstallScope { PerUser, PerMachine, Unknown };

// The install the running program belongs to: its folder (or the folder
// above, the helper's) is the InstallDir of HKLM or of HKCU. Unknown for a
// program run from elsewhere (a development build).
InstallScope install_scope();

// The values called `name`, in the order they bind: the policy
// (HKLM\Software\Policies\Quelvar), then HKCU\Software\Quelvar\Settings
// and HKLM\Software\Quelvar\Settings, of the running program's scope only
// (both when it is unknown). REG_SZ and REG_EXPAND_SZ are texts,
// REG_MULTI_SZ a list, REG_DWORD a number; other types are marked
// unsupported. Absent values are left out. POSIX has no such place: nothing.
std::vector<common::LayerValue> deployed_values(const std::string& name);

}  // namespace quelvar::platform
