/*
 * Checks when the log file is rotated, which folder the logs go to and how the start time is
 * written. Rotation runs in a temporary folder made for each size, and the environment is passed
 * in as a lookup function, so the process's own variables stay untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "helper/app/logging.hpp"

namespace fs = std::filesystem;
using namespace quelvar::app;

namespace {
fs::path fresh_dir() {
  auto d = fs::temp_directory_path() / ("quelvar-log-" + std::to_string(std::random_device{}()));
  fs::create_directories(d);
  return d;
}
// The file is created empty and then resized, so no content has to be written to reach the
// threshold.
void write_size(const fs::path& p, std::uintmax_t n) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, n);
}
}  // namespace

TEST(LogFile, RotatesOnlyAboveThreshold) {
  // A file of exactly the threshold stays; one byte more replaces the old log, whose 7 bytes tell
  // the two outcomes apart.
  for (std::uintmax_t size : {LOG_ROTATE_BYTES, LOG_ROTATE_BYTES + 1}) {
    SCOPED_TRACE(size);
    auto dir = fresh_dir();
    write_size(dir / "helper.log", size);
    write_size(dir / "helper.log.old", 7);
    rotate_log_if_large(dir);
    const bool rotated = size > LOG_ROTATE_BYTES;
    EXPECT_EQ(fs::exists(dir / "helper.log"), !rotated);
    EXPECT_EQ(fs::file_size(dir / "helper.log.old"), rotated ? size : 7u);
    fs::remove_all(dir);
  }
}

TEST(LogFile, BaseFolderPrecedence) {
  using Env = std::map<std::string, std::string>;
  auto base = [](const Env& env) {
    return log_base_folder([&](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(base({{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}}), fs::path("/l"));
  // An empty variable counts as unset, so the next one is used.
  EXPECT_EQ(base({{"LOCALAPPDATA", ""}, {"APPDATA", "/a"}}), fs::path("/a"));
  EXPECT_FALSE(base({}).empty());  // the home folder
  EXPECT_EQ(log_folder("/l"), fs::path("/l/Quelvar/logs"));
}

TEST(LogFile, StartTimeShowsMicrosecondsOnlyWhenNotZero) {
  using namespace std::chrono;
  auto whole = time_point_cast<seconds>(system_clock::now());
  const std::regex base(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");
  EXPECT_TRUE(std::regex_match(local_start_time(whole), base));
  // 120 microseconds must appear padded to six digits, as .000120.
  const std::string with = local_start_time(whole + microseconds(120));
  EXPECT_TRUE(std::regex_match(with, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000120)"))) << with;
}
