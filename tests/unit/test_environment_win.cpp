// Environment variables on Windows come from the UTF-16 environment: a user
// folder with an accent names the same folder in the helper's UTF-8 paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <random>

#include "helper/app/logging.hpp"
#include "platform/environment.hpp"

namespace fs = std::filesystem;
using namespace quelvar;

TEST(EnvironmentWindows, NonAsciiValuesAndTheLogFolder) {
  const fs::path base = fs::temp_directory_path() /
                        (L"quelvar-env-" + std::to_wstring(std::random_device{}())) / L"Users" / L"Martín Ñandú";
  SetEnvironmentVariableW(L"QUELVAR_TEST_VALUE", L"C:\\Users\\Martín Ñandú");
  EXPECT_EQ(platform::environment_variable("QUELVAR_TEST_VALUE"), std::optional<std::string>("C:\\Users\\Martín Ñandú"));
  SetEnvironmentVariableW(L"QUELVAR_TEST_VALUE", L"");
  EXPECT_EQ(platform::environment_variable("QUELVAR_TEST_VALUE"), std::optional<std::string>(""));
  SetEnvironmentVariableW(L"QUELVAR_TEST_VALUE", nullptr);
  EXPECT_EQ(platform::environment_variable("QUELVAR_TEST_VALUE"), std::nullopt);

  // LOCALAPPDATA of such a user: the log folder is made where it says.
  wchar_t old[32768];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", old, 32768);
  SetEnvironmentVariableW(L"LOCALAPPDATA", base.wstring().c_str());
  const fs::path folder = app::log_folder(app::log_base_folder(app::env_value));
  SetEnvironmentVariableW(L"LOCALAPPDATA", n ? old : nullptr);
  EXPECT_EQ(folder.wstring(), (base / L"Quelvar" / L"logs").wstring());
  fs::create_directories(folder);
  EXPECT_TRUE(fs::is_directory(base / L"Quelvar" / L"logs"));
  fs::remove_all(base.parent_path().parent_path());
}
