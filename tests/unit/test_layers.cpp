// The start-up checks of the three layers, and the switch that reports
// layers missing, which only a test build reads.
#include <gtest/gtest.h>

#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

#include "build_settings.hpp"
#include "helper/app/layers.hpp"

using namespace quelvar::app;

TEST(Layers, ChecksPassAndTheTestSwitchHoldsOnlyInTestBuilds) {
  EXPECT_TRUE(token_layer_check());
  EXPECT_TRUE(crypto_layer_check());
  EXPECT_TRUE(pdfsign_layer_check());

#ifdef _WIN32
  SetEnvironmentVariableW(L"HELPER_TEST_MISSING_LAYERS", L" pdfsign , crypto,unknown");
  const Availability a = probe_layers();
  SetEnvironmentVariableW(L"HELPER_TEST_MISSING_LAYERS", nullptr);
#else
  ::setenv("HELPER_TEST_MISSING_LAYERS", " pdfsign , crypto,unknown", 1);
  const Availability a = probe_layers();
  ::unsetenv("HELPER_TEST_MISSING_LAYERS");
#endif
  EXPECT_TRUE(a.pkcs11);
  EXPECT_EQ(a.crypto, !quelvar::build::TEST_HOOKS);
  EXPECT_EQ(a.pdfsign, !quelvar::build::TEST_HOOKS);
  const Availability given = probe_layers("pkcs11");
  EXPECT_EQ(given.pkcs11, !quelvar::build::TEST_HOOKS);
  EXPECT_TRUE(given.crypto);
}
