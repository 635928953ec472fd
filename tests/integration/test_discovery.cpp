// Discovery of the module that sees and reads the token, with its cache,
// against SoftHSM2 and the fake module.
#include <gtest/gtest.h>

#include "helper/app/layers.hpp"
#include "helper/token/catalogue.hpp"
#include "helper/token/discovery.hpp"
#include "support/fake_module.hpp"
#include "support/softhsm.hpp"
#include "support/test_ca.hpp"

using namespace quelvar;
using namespace quelvar::token;
using testsupport::FakeModule;
using testsupport::SoftHsm;

namespace {

class Discovery : public ::testing::Test {
 protected:
  double now = 5000.0;
  void SetUp() override {
    common::set_availability({true, true, true});
    clear_dll_cache();
    token::testing::set_clock([this] { return now; });
  }
  void TearDown() override {
    token::testing::set_clock(nullptr);
    clear_dll_cache();
  }
  static void use_modules(std::vector<std::string> dlls) {
    auto p = ALL_SUPPORTED_TOKENS().front();
    p.dlls = std::move(dlls);
    token::testing::set_supported_tokens({p});
  }
};

nlohmann::json token_without_certs() { return FakeModule::default_config(); }

nlohmann::json no_token() {
  auto cfg = FakeModule::default_config();
  cfg["slots"][0]["token_present"] = false;
  return cfg;
}

}  // namespace

TEST_F(Discovery, CertificateReaderPreferredOverTokenOnlyModule) {
  SKIP_IF_NO_SOFTHSM();
  SoftHsm hsm;
  hsm.add_token("Lectora");
  hsm.import("Lectora", "123456", testsupport::issue_cert({}), "01", "Firma");
  FakeModule fake(token_without_certs());
  use_modules({"/nonexistent/a.so", FakeModule::module_path(), SoftHsm::module_path()});

  auto choice = find_dll_with_token(false);
  EXPECT_EQ(choice.dll, SoftHsm::module_path());
  ASSERT_TRUE(choice.prov);
  EXPECT_EQ(choice.prov->id, "safenet");
  auto cache = dll_cache_snapshot();
  EXPECT_EQ(cache.dll, SoftHsm::module_path());
  EXPECT_EQ(cache.ts, now);
  EXPECT_EQ(token_is_present(), true);
}

TEST_F(Discovery, TokenOnlyModuleChosenInSecondPassAndCached) {
  FakeModule fake(token_without_certs());
  use_modules({"/etc/hostname", FakeModule::module_path()});  // a file that is no module comes first
  auto choice = find_dll_with_token();
  EXPECT_EQ(choice.dll, FakeModule::module_path());
  EXPECT_EQ(dll_cache_snapshot().dll, FakeModule::module_path());
  // Two passes over the fake module: one load for certificates, one for presence.
  EXPECT_EQ(fake.counters().initialize, 2);
  EXPECT_EQ(fake.counters().open_sessions(), 0);
}

TEST_F(Discovery, NoTokenGivesFirstExistingModuleAndLeavesTheCache) {
  FakeModule fake(no_token());
  use_modules({"/nonexistent/a.so", FakeModule::module_path()});
  auto choice = find_dll_with_token();
  EXPECT_EQ(choice.dll, FakeModule::module_path());
  EXPECT_FALSE(dll_cache_snapshot().dll);
  EXPECT_EQ(token_is_present(), false);
  EXPECT_EQ(find_token_provider()->id, "safenet");

  use_modules({"/nonexistent/a.so"});
  auto none = find_dll_with_token();
  EXPECT_FALSE(none.dll);
  EXPECT_FALSE(none.prov);
  EXPECT_FALSE(find_token_provider());
  EXPECT_EQ(token_is_present(), std::nullopt);
  EXPECT_FALSE(find_dll());
}

TEST_F(Discovery, CacheLivesUnderTwoSecondsAndFollowsAPulledToken) {
  FakeModule fake(token_without_certs());
  use_modules({FakeModule::module_path()});
  ASSERT_EQ(find_dll_with_token().dll, FakeModule::module_path());
  fake.reset_counters();

  now += 1.99;  // fresh: one presence probe of the cached module, no search;
                // presence (a /status poll) opens the token as the inventory
                // does, so that /status and /slots give one answer
  auto cached = find_dll_with_token();
  EXPECT_EQ(cached.dll, FakeModule::module_path());
  EXPECT_EQ(fake.counters().initialize, 1);
  EXPECT_EQ(token_is_present(cached), true);
  EXPECT_EQ(fake.counters().initialize, 2);
  EXPECT_EQ(dll_cache_snapshot().ts, 5000.0);  // not renewed by a hit

  fake.reset_counters();
  now = 5002.0;  // 2.0 s old: a full search (two passes)
  EXPECT_EQ(find_dll_with_token().dll, FakeModule::module_path());
  EXPECT_EQ(fake.counters().initialize, 2);
  EXPECT_EQ(dll_cache_snapshot().ts, 5002.0);

  // The token is pulled while the entry is fresh: the cache probe fails and a
  // full search runs; it finds no token and leaves the entry as it was.
  fake.set_config(no_token());
  fake.reset_counters();
  now += 0.5;
  EXPECT_EQ(find_dll_with_token().dll, FakeModule::module_path());
  EXPECT_EQ(fake.counters().initialize, 3);
  EXPECT_EQ(token_is_present(), false);
  EXPECT_EQ(dll_cache_snapshot().ts, 5002.0);
}

// The /status poll loads the module once while the cached choice holds, and
// follows a pulled token at once.
TEST_F(Discovery, AStatusPollLoadsTheCachedModuleOnce) {
  FakeModule fake(token_without_certs());
  use_modules({FakeModule::module_path()});
  ASSERT_EQ(find_dll_with_token().dll, FakeModule::module_path());

  for (int poll = 0; poll < 3; ++poll) {
    fake.reset_counters();
    now += 0.5;
    auto [choice, present] = find_dll_and_presence();
    EXPECT_EQ(choice.dll, FakeModule::module_path());
    EXPECT_EQ(present, true);
    EXPECT_EQ(fake.counters().initialize, 1) << "poll " << poll;
  }

  fake.set_config(no_token());
  fake.reset_counters();
  auto [choice, present] = find_dll_and_presence();
  EXPECT_EQ(choice.dll, FakeModule::module_path());
  EXPECT_EQ(present, false);
  EXPECT_EQ(fake.counters().initialize, 4);  // the cached probe, the search's two passes, presence

  fake.set_config(token_without_certs());
  now += 10.0;  // stale: a full search (two passes), then presence
  fake.reset_counters();
  EXPECT_EQ(find_dll_and_presence().second, true);
  EXPECT_EQ(fake.counters().initialize, 3);
}

TEST_F(Discovery, WithoutCacheASearchStillRefreshesIt) {
  FakeModule fake(token_without_certs());
  use_modules({FakeModule::module_path()});
  find_dll_with_token();
  now += 0.5;
  fake.reset_counters();
  find_dll_with_token(false);
  EXPECT_EQ(fake.counters().initialize, 2);  // fresh entry ignored: full search
  EXPECT_EQ(dll_cache_snapshot().ts, 5000.5);
}

TEST_F(Discovery, TokenLayerMissing) {
  FakeModule fake(token_without_certs());
  use_modules({FakeModule::module_path()});
  common::set_availability({false, true, true});
  EXPECT_FALSE(_dll_has_token(FakeModule::module_path()));
  EXPECT_FALSE(_dll_can_read_certs(FakeModule::module_path()));
  EXPECT_EQ(token_is_present(), std::nullopt);
  EXPECT_EQ(find_dll_with_token().dll, FakeModule::module_path());
  EXPECT_EQ(fake.counters().initialize, 0);
}

TEST_F(Discovery, SlotThatFailsToOpenIsSkipped) {
  auto cfg = FakeModule::default_config();
  FakeModule fake(cfg);
  auto cert = testsupport::issue_cert({});
  fake.add_cert(2, cert, "01", "Firma");
  fake.add_failure({{"fn", "C_OpenSession"}, {"rv", "CKR_DEVICE_ERROR"}, {"slot", 1}});
  EXPECT_TRUE(_dll_can_read_certs(FakeModule::module_path()));
  EXPECT_EQ(fake.counters().open_sessions(), 0);
  EXPECT_EQ(fake.counters().initialize, fake.counters().finalize);
}
