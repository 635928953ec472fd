/*
 * Takes the user's temporary folder as the private one and reads and writes small files there or
 * elsewhere through Win32 handles.
 */
#include "platform/user_dirs.hpp"

#include <windows.h>

#include "platform/win_text.hpp"

namespace quelvar::platform {

std::string user_private_dir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return {};
  // The trailing separator goes, so "C:\Temp\" becomes "C:\Temp"; "C:\" stays, since "C:" would
  // mean the drive's current folder.
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return to_utf8(dir);
}

std::optional<std::string> read_private_file(const std::string& path) {
  HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0 && out.size() < (1u << 20))
    out.append(buf, got);
  CloseHandle(h);
  return out;
}

bool write_private_file(const std::string& path, const std::string& content) {
  HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  // CREATE_ALWAYS has already emptied the file, so empty content needs no write.
  bool ok = content.empty() ||
            (WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr) && done == content.size());
  // CloseHandle stands first so that it runs even when the write failed.
  return CloseHandle(h) && ok;
}

}  // namespace quelvar::platform
