// /status as pages and the launcher read it, against no module, the fake
// module and a SoftHSM2 token.
#include <regex>

#include "build_settings.hpp"
#include "http_fixture.hpp"
#include "support/fake_module.hpp"
#include "support/softhsm.hpp"
#include "support/test_ca.hpp"

using namespace quelvar;
using namespace quelvar::itest;

namespace {
// Fetches /status as an allowed page would, so a test that uses it also checks the CORS headers.
// EXPECT_TRUE records a failure but does not leave the function, hence the separate return:
// without it the next line would dereference an empty result.
nlohmann::json get_status() {
  auto c = client();
  auto r = c.Get("/status", origin(kAllowed));
  EXPECT_TRUE(r);
  if (!r) return nullptr;
  EXPECT_EQ(r->status, 200);
  expect_cors_for(*r, kAllowed);
  return json_of(r);
}

// The slot itself stays in the list; it just reports no token. That is the difference between "no
// token" (false) and "cannot tell" (null) in token_present.
nlohmann::json absent_token_config() {
  auto cfg = testsupport::FakeModule::default_config();
  cfg["slots"][0]["token_present"] = false;
  return cfg;
}
}  // namespace

TEST(Status, NoModuleOnDisk) {
  auto h = start_helper();
  auto s = get_status();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Key order as sent (nlohmann::json sorts; compare the raw text instead).
  auto c = client();
  // A second request, this time without an Origin header, because the order of the keys is lost
  // once the body is parsed.
  const std::string raw = c.Get("/status")->body;
  size_t pos = 0;
  for (const char* k : {"ok", "version", "pkcs11_ok", "crypto_ok", "pdfsign_ok", "dll_found", "sac_installed",
                        "sac_download_url", "driver_installed", "active_provider", "supported_tokens",
                        "token_present", "service"}) {
    // Searching from the previous match turns this into an order check: a key sent before its
    // predecessor is not found. The opening quote keeps "ok" from matching inside "pkcs11_ok".
    size_t at = raw.find(std::string("\"") + k + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k << " in " << raw;
    pos = at;
  }
  // Thirteen names were found above, so a size of 13 also rules out an extra key.
  EXPECT_EQ(s.size(), 13u);
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["version"], quelvar::build::VERSION);  // project() in CMakeLists.txt
  EXPECT_TRUE(std::regex_match(quelvar::build::VERSION, std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_EQ(s["pkcs11_ok"], true);
  EXPECT_EQ(s["crypto_ok"], true);
  EXPECT_EQ(s["pdfsign_ok"], true);
  EXPECT_TRUE(s["dll_found"].is_null());
  EXPECT_EQ(s["sac_installed"], false);
  EXPECT_EQ(s["driver_installed"], false);
  EXPECT_EQ(s["sac_download_url"], build::SAC_DOWNLOAD_URL);
  EXPECT_TRUE(s["active_provider"].is_null());
  // The configured path is absent, yet its entry is in the catalogue.
  EXPECT_EQ(s["supported_tokens"], nlohmann::json({"Módulo PKCS#11 configurado", "SafeNet / Thales eToken"}));
  // Null, not false: with no module there is nothing to ask about a token.
  EXPECT_TRUE(s["token_present"].is_null());
  EXPECT_EQ(s["service"], "quelvar-helper");
}

TEST(Status, ModuleInstalledWithoutToken) {
  testsupport::FakeModule fake(absent_token_config());
  auto h = start_helper({{"HELPER_PKCS11_MODULES", testsupport::FakeModule::module_path()}});
  auto s = get_status();
  EXPECT_EQ(s["dll_found"], testsupport::FakeModule::module_path());
  EXPECT_EQ(s["sac_installed"], true);
  EXPECT_EQ(s["driver_installed"], true);
  EXPECT_TRUE(s["sac_download_url"].is_null());
  EXPECT_EQ(s["active_provider"], "Módulo PKCS#11 configurado");
  EXPECT_EQ(s["token_present"], false);
}

TEST(Status, TokenLayerMissingStillNamesTheModule) {
  testsupport::FakeModule fake;
  auto h = start_helper({{"HELPER_PKCS11_MODULES", testsupport::FakeModule::module_path()},
                         {"HELPER_TEST_MISSING_LAYERS", "pkcs11"}});
  auto s = get_status();
  // With the layer missing, the module's path is still reported, but the token state goes back to
  // null because it was not queried.
  EXPECT_EQ(s["pkcs11_ok"], false);
  EXPECT_TRUE(s["token_present"].is_null());
  EXPECT_EQ(s["dll_found"], testsupport::FakeModule::module_path());
  // The module was never loaded.
  EXPECT_EQ(fake.counters().initialize, 0);
}

TEST(Status, SoftHsmTokenPresentAndPolledFromTheCache) {
  SKIP_IF_NO_SOFTHSM();
  testsupport::SoftHsm hsm;
  // The token has to exist before a certificate can be imported into it.
  hsm.add_token("Quelvar Test");
  hsm.import("Quelvar Test", "123456", testsupport::issue_cert({}), "01", "Firma");
  auto h = start_helper({{"HELPER_PKCS11_MODULES", testsupport::SoftHsm::module_path()}});
  // Repeated polls must agree, so nothing one poll leaves behind may change the answer of the
  // next.
  for (int i = 0; i < 5; ++i) {
    auto s = get_status();
    EXPECT_EQ(s["token_present"], true);
    EXPECT_EQ(s["dll_found"], testsupport::SoftHsm::module_path());
    EXPECT_EQ(s["active_provider"], "Módulo PKCS#11 configurado");
  }
}
