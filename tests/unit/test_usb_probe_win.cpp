// The PowerShell USB probe on Windows, against a stand-in powershell.exe
// (fake_powershell.cpp, built into the folder "fake-powershell" beside this
// program): the exact arguments, output captured while standard error is
// drained, the 4-second limit, and PATH as the only place searched.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/usb_vendor_ids.hpp"
#include "platform/win_text.hpp"

namespace fs = std::filesystem;
using quelvar::platform::usb_devices_text;

namespace {

fs::path own_folder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// Sets an environment variable for this process (and its children) until
// the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

}  // namespace

TEST(UsbProbeWindows, RunsPowerShellFromPathWithTheFixedArguments) {
  const fs::path stand_in = own_folder() / "fake-powershell";
  ASSERT_TRUE(fs::exists(stand_in / "powershell.exe"));
  const std::wstring empty_dir = (own_folder() / "no-powershell-here").wstring();
  fs::create_directories(empty_dir);

  struct Case {
    const char* what;
    std::wstring path;
    const wchar_t* mode;
    bool found;
  };
  const Case cases[] = {
      {"on PATH, after a folder without it", empty_dir + L";\"" + stand_in.wstring() + L"\"", L"", true},
      {"standard error flooded", stand_in.wstring(), L"noise", true},
      {"runs past the limit", stand_in.wstring(), L"hang", false},
      {"not on PATH (a copy in the current folder is not used)", empty_dir, L"", false},
  };
  const std::wstring old_cwd = fs::current_path().wstring();
  SetCurrentDirectoryW(stand_in.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv path(L"PATH", c.path);
    ScopedEnv mode(L"QUELVAR_FAKE_POWERSHELL", c.mode);
    const auto text = usb_devices_text();
    ASSERT_EQ(text.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(*text,
              "-NoProfile\n-NonInteractive\n-Command\n"
              "Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object { $_.InstanceId -like "
              "'*USB*' } | Select-Object -ExpandProperty InstanceId\n"
              "USB\\vid_0529&PID_0620\\0001A2B3\n");
  }
  SetCurrentDirectoryW(old_cwd.c_str());
}
