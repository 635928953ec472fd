// The per-user entry that starts the launcher at logon.
// Windows: the value "Quelvar" (REG_SZ) under HKCU\Software\Microsoft\Windows\CurrentVersion\Run;
// the key is only opened, never created.
// POSIX: the XDG autostart entry $XDG_CONFIG_HOME/autostart/quelvar.desktop
// (XDG_CONFIG_HOME defaults to ~/.config).
#pragma once
#include <string>

namespace quelvar::platform {

inline constexpr const char* AUTOSTART_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* AUTOSTART_NAME = "Quelvar";

// The command stored for `exe_path`: the path between double quotes, a blank
// and "--silent". On POSIX this is the desktop entry's Exec value, escaped as
// desktop entries require.
std::string autostart_command(const std::string& exe_path);

// True when the entry exists and its command is not empty (Windows: and
// does not start another install's launcher that is on disk, so each
// install's tray shows its own logon entry). Any failure reads as false.
bool autostart_is_set();

// Writes the entry for `exe_path`, replacing an earlier one.
bool autostart_set(const std::string& exe_path, std::string& error);

// Removes the entry; a missing entry is no failure. Windows: an entry that
// starts another install's launcher (still on disk) is left in place.
bool autostart_remove(std::string& error);

// Where the entry lives (registry path or file path), for messages and tests.
std::string autostart_location();

}  // namespace quelvar::platform
