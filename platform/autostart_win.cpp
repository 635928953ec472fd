/*
 * Reads, writes and deletes the launcher's logon command in the user's Run key. Reading and
 * removal first compare the stored program with the running executable, so an entry that belongs
 * to another install on disk is hidden and left alone; writing makes no such check and replaces
 * whatever is there. Each operation opens the key afresh and closes it before returning.
 */
#include "platform/autostart.hpp"

#include <windows.h>

#include <cwctype>
#include <optional>
#include <vector>

#include "platform/self_exe.hpp"

#include "platform/win_text.hpp"

namespace quelvar::platform {

std::string autostart_location() { return std::string("HKCU\\") + AUTOSTART_KEY + "\\" + AUTOSTART_NAME; }

std::string autostart_command(const std::string& exe_path) { return "\"" + exe_path + "\" --silent"; }

namespace {
// The command of the entry, nullopt when there is none.
std::optional<std::wstring> entry_command() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(AUTOSTART_KEY).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring name = to_wide(AUTOSTART_NAME);
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::wstring> command;
  // The first query passes no buffer and only learns the type and the size in bytes; the second
  // fetches the text.
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    // Registry strings may be stored without a terminator, so one extra zeroed element ends the
    // text: 4 bytes of data give 2 + 1 elements.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    // If the value grew since the first query, this call fails and the entry reads as absent.
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got) ==
        ERROR_SUCCESS)
      command = std::wstring(data.data());
  }
  RegCloseKey(key);
  return command;
}

std::wstring lowered(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The program a command starts: the quoted path at its start.
std::wstring command_program(const std::wstring& command) {
  // For "C:\Q\a.exe" --silent this yields C:\Q\a.exe. Without a closing quote the text is cut at
  // the first blank, or kept whole when there is none.
  if (command.size() > 1 && command[0] == L'"') {
    const auto close = command.find(L'"', 1);
    if (close != std::wstring::npos) return command.substr(1, close - 1);
  }
  return command.substr(0, command.find(L' '));
}

// Whether the entry starts another install's launcher (the other scope's
// package, another folder): an executable other than this one that is on
// disk. Such an entry is neither shown as this launcher's nor removed by it.
bool entry_is_other_install(const std::wstring& command) {
  const std::wstring program = command_program(command);
  if (program.empty() || lowered(program) == lowered(to_wide(executable_path()))) return false;
  // An entry whose program is no longer on disk counts as this launcher's own, so it shows as set
  // and can be removed.
  return GetFileAttributesW(program.c_str()) != INVALID_FILE_ATTRIBUTES;
}
}  // namespace

bool autostart_is_set() {
  const auto command = entry_command();
  return command && !command->empty() && !entry_is_other_install(*command);
}

bool autostart_set(const std::string& exe_path, std::string& error) {
  if (exe_path.empty()) {
    error = "no se pudo determinar la ruta del programa";
    return false;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(AUTOSTART_KEY).c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  std::wstring data = to_wide(autostart_command(exe_path));
  // The size is in bytes and includes the terminator: a command of 19 characters is stored as 40
  // bytes.
  rc = RegSetValueExW(key, to_wide(AUTOSTART_NAME).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

bool autostart_remove(std::string& error) {
  // Leaving the other install's entry in place counts as success, in line with autostart_is_set,
  // which already reports it as not set.
  if (const auto command = entry_command(); command && entry_is_other_install(*command)) return true;
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(AUTOSTART_KEY).c_str(), 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  rc = RegDeleteValueW(key, to_wide(AUTOSTART_NAME).c_str());
  RegCloseKey(key);
  // Only a missing value is forgiven here; a Run key that cannot be opened has already failed
  // above.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    error = win_error_text(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

}  // namespace quelvar::platform
