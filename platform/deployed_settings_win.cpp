/*
 * Reads deployed settings from the registry and decides which hives count for the running program.
 * deployed_values fetches each candidate through read_value, while install_scope compares the
 * executable's folder with the recorded InstallDir values to choose the hives read after the
 * policy key. The scope is worked out once per process, so an InstallDir written later is not
 * noticed until a restart.
 */
#include "platform/deployed_settings.hpp"

#include <windows.h>

#include <cstring>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/self_exe.hpp"
#include "platform/win_text.hpp"

namespace quelvar::platform {

namespace {

using common::LayerValue;

const char* type_name(DWORD type) {
  switch (type) {
    case REG_BINARY: return "REG_BINARY";
    case REG_QWORD: return "REG_QWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_NONE: return "REG_NONE";
    default: return "desconocido";
  }
}

// The value `name` under root\key as it is stored, read raw (RegQueryValueEx
// gives every type; nothing is expanded).
std::optional<LayerValue> read_value(HKEY root, const char* root_name, const std::string& key,
                                     const std::string& name) {
  HKEY h = nullptr;
  // The 64-bit view is named explicitly, so a 32-bit build reads the same keys instead of being
  // redirected to its own.
  if (RegOpenKeyExW(root, to_wide(key).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring wname = to_wide(name);
  DWORD type = 0, size = 0;
  std::optional<LayerValue> out;
  // This first call only asks for type and size. A value over 1 MiB (1 << 20 bytes) counts as
  // absent.
  if (RegQueryValueExW(h, wname.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size <= 1u << 20) {
    // The spare zeroed bytes keep the buffer non-empty even for a value of size 0.
    std::vector<BYTE> data(size + 2 * sizeof(wchar_t), 0);
    DWORD got = size;
    if (RegQueryValueExW(h, wname.c_str(), nullptr, &type, data.data(), &got) == ERROR_SUCCESS) {
      LayerValue v;
      v.where = std::string(root_name) + "\\" + key + "\\" + name;
      const auto* w = reinterpret_cast<const wchar_t*>(data.data());
      const std::size_t chars = got / sizeof(wchar_t);
      if (type == REG_SZ || type == REG_EXPAND_SZ) {
        v.kind = LayerValue::Kind::Text;
        // Registry strings may be stored without a terminator, so the length is bounded by the
        // characters actually read.
        v.texts.push_back(to_utf8(std::wstring(w, wcsnlen(w, chars))));
      } else if (type == REG_MULTI_SZ) {
        v.kind = LayerValue::Kind::List;
        // Walks null-separated strings and skips empty ones: "a", null, "bc", null, null is 6
        // characters, so i goes 0, 2, 5, 6 and two texts are kept.
        for (std::size_t i = 0; i < chars;) {
          const std::size_t n = wcsnlen(w + i, chars - i);
          if (n > 0) v.texts.push_back(to_utf8(std::wstring(w + i, n)));
          i += n + 1;
        }
      } else if (type == REG_DWORD && got == sizeof(DWORD)) {
        v.kind = LayerValue::Kind::Number;
        DWORD n = 0;
        std::memcpy(&n, data.data(), sizeof n);
        v.number = n;
      } else {
        v.kind = LayerValue::Kind::Unsupported;
        // A REG_DWORD gets here only when its data is not 4 bytes long; type_name has no case for
        // it.
        v.type_name = type == REG_DWORD ? "REG_DWORD" : type_name(type);
      }
      out = std::move(v);
    }
  }
  RegCloseKey(h);
  return out;
}

// Brings a folder to one spelling for comparison: "C:/Apps/Quelvar/" and "c:\apps\quelvar" give
// the same key.
std::wstring folder_key(std::filesystem::path p) {
  std::wstring s = p.lexically_normal().wstring();
  while (!s.empty() && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c == L'/' ? L'\\' : c));
  return s;
}

bool is_install_of(HKEY root, const char* root_name, const std::filesystem::path& exe) {
  auto dir = read_value(root, root_name, INSTALL_KEY, INSTALL_DIR_VALUE);
  if (!dir || dir->kind != LayerValue::Kind::Text || dir->texts.empty() || dir->texts[0].empty()) return false;
  const std::wstring want = folder_key(to_wide(dir->texts[0]));
  const auto folder = exe.parent_path();
  return folder_key(folder) == want || folder_key(folder.parent_path()) == want;
}

}  // namespace

InstallScope install_scope() {
  // HKLM is tried first, so a folder recorded in both hives counts as per machine.
  static const InstallScope scope = [] {
    const std::filesystem::path exe(to_wide(executable_path()));
    if (is_install_of(HKEY_LOCAL_MACHINE, "HKLM", exe)) return InstallScope::PerMachine;
    if (is_install_of(HKEY_CURRENT_USER, "HKCU", exe)) return InstallScope::PerUser;
    return InstallScope::Unknown;
  }();
  return scope;
}

std::vector<LayerValue> deployed_values(const std::string& name) {
  std::vector<LayerValue> layers;
  if (auto v = read_value(HKEY_LOCAL_MACHINE, "HKLM", POLICY_KEY, name)) {
    v->policy = true;
    layers.push_back(std::move(*v));
  }
  const InstallScope scope = install_scope();
  if (scope != InstallScope::PerMachine)
    if (auto v = read_value(HKEY_CURRENT_USER, "HKCU", DEPLOYED_SETTINGS_KEY, name)) layers.push_back(std::move(*v));
  if (scope != InstallScope::PerUser)
    if (auto v = read_value(HKEY_LOCAL_MACHINE, "HKLM", DEPLOYED_SETTINGS_KEY, name)) layers.push_back(std::move(*v));
  return layers;
}

}  // namespace quelvar::platform
