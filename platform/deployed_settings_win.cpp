/*
 * Looks a named text value up in the registry, first for the user and then for the machine. An
 * empty value reads as unset, so an empty user value lets the machine's one through.
 */
#include "platform/deployed_settings.hpp"

#include <windows.h>

#include <vector>

#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {
// RRF_NOEXPAND: a REG_EXPAND_SZ value is read as written (RegGetValueW
// refuses that type without it).
std::optional<std::string> read_text(HKEY root, const std::wstring& key, const std::wstring& name) {
  // A size in bytes, terminator included; less than one character cannot be text.
  DWORD size = 0;
  if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return std::nullopt;
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, data.data(),
                   &got) != ERROR_SUCCESS)
    return std::nullopt;
  // Stops at the first zero, so the spare characters of the buffer are not taken along.
  std::wstring text(data.data());
  if (text.empty()) return std::nullopt;
  return to_utf8(text);
}
}  // namespace

std::optional<std::string> deployed_setting(const std::string& name) {
  const std::wstring key = to_wide(DEPLOYED_SETTINGS_KEY);
  const std::wstring value = to_wide(name);
  if (auto v = read_text(HKEY_CURRENT_USER, key, value)) return v;
  return read_text(HKEY_LOCAL_MACHINE, key, value);
}

}  // namespace quelvar::platform
