// The launcher program starting the helper built in this tree (port 5099).
#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "stage.hpp"

using namespace quelvar::test;

// Runs the built launcher against the real helper, linked into the staged folder: it must exit
// with 0 and open the login page exactly once. The helper has to outlive the launcher, because the
// test then queries /status itself and finally posts /shutdown, which ends the run.
TEST(StartFlowRealHelper, StartsTheBuiltHelperOpensThePageAndTheHelperStops) {
  Stage stage(5099);
  write_file(stage.app() / "config.json", R"({"server_url": "https://app.quelvar.example/"})");
  fs::create_symlink(REAL_HELPER, stage.app() / "quelvar-helper");
  RunResult r = stage.run({}, "ok", 60);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});
  auto status = quelvar::platform::http_request("GET", "http://127.0.0.1:5099/status", {{"Origin", "http://127.0.0.1:5050"}}, "", 5);
  EXPECT_TRUE(status.ok && status.status == 200 && status.body.find("\"ok\"") != std::string::npos) << status.body;
  auto bye = quelvar::platform::http_request("POST", "http://127.0.0.1:5099/shutdown", {}, "", 5);
  EXPECT_TRUE(bye.ok) << bye.error;
}
