#include <gtest/gtest.h>

#include "helper/token/catalogue.hpp"

using namespace quelvar::token;

TEST(Catalogue, FullCatalogueInOrder) {
  const auto& all = _ALL_SUPPORTED_TOKENS();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "safenet");
  EXPECT_EQ(all[0].name, "SafeNet / Thales eToken");
  EXPECT_EQ(all[0].driver_name, "SafeNet Authentication Client (SAC)");
  EXPECT_EQ(all[0].usb_ids, std::vector<std::string>{"0529"});
  EXPECT_EQ(all[1].id, "epass2003");
  EXPECT_EQ(all[1].name, "Feitian ePass2003");
  EXPECT_EQ(all[1].driver_name, "Driver Feitian ePass2003");
  EXPECT_EQ(all[1].usb_ids, std::vector<std::string>{"096E"});
  EXPECT_EQ(all[0].url, SAC_DOWNLOAD_URL);
  EXPECT_EQ(all[1].url, SAC_DOWNLOAD_URL);
  EXPECT_FALSE(EPASS_ENABLED);
}

TEST(Catalogue, SupportedTokensAndExtraModules) {
  const auto& all = _ALL_SUPPORTED_TOKENS();
  auto off = build_supported_tokens(all, false, "");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].id, "safenet");
  EXPECT_EQ(build_supported_tokens(all, true, "").size(), 2u);

  // Extra module paths go first in the first enabled family, empty items dropped.
  auto extra = build_supported_tokens(all, false, "/a/one.so::/b/two.so:");
  ASSERT_EQ(extra[0].dlls.size(), all[0].dlls.size() + 2);
  EXPECT_EQ(extra[0].dlls[0], "/a/one.so");
  EXPECT_EQ(extra[0].dlls[1], "/b/two.so");
  EXPECT_EQ(extra[0].dlls[2], all[0].dlls[0]);
}
