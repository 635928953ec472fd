// The launcher program starting the helper built in this tree. The test runs
// in a network namespace of its own (cmake/netns-run.sh): its port 5099 is
// not the machine's, so a helper installed there is never asked to stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http_client.hpp"
#include "stage.hpp"

using namespace quelvar::test;

namespace {

// The processes started from `program` (their first argument names it).
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string argv0;
    if (std::getline(in, argv0, '\0') && argv0 == program.string()) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

TEST(StartFlowRealHelper, StartsTheBuiltHelperOpensThePageAndTheHelperStops) {
  Stage stage(5099);
  write_file(stage.app() / "config.json", R"({"server_url": "https://app.quelvar.example/"})");
  fs::create_symlink(REAL_HELPER, stage.app() / "quelvar-helper");
  RunResult r = stage.run({}, "ok", 60);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});
  auto status = quelvar::platform::http_request("GET", "http://127.0.0.1:5099/status", {{"Origin", "http://127.0.0.1:5050"}}, "", 5);
  EXPECT_TRUE(status.ok && status.status == 200 && status.body.find("\"ok\"") != std::string::npos) << status.body;
  const std::vector<pid_t> helpers = processes_of(stage.app() / "quelvar-helper");
  EXPECT_EQ(helpers.size(), 1u) << "the helper the launcher started";
  auto bye = quelvar::platform::http_request("POST", "http://127.0.0.1:5099/shutdown", {}, "", 5);
  EXPECT_TRUE(bye.ok) << bye.error;
  // The helper has ended (and left the port) before the test does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto alive = [&] {
    for (pid_t p : helpers)
      if (process_alive(p)) return true;
    return false;
  };
  while (alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the helper did not end after /shutdown";
}
