#include <gtest/gtest.h>

#include "helper/token/catalogue.hpp"
#include "platform/dynlib.hpp"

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
#ifdef _WIN32
  EXPECT_EQ(all[0].dlls, (std::vector<std::string>{
                             "C:\\Windows\\System32\\eTPKCS11.dll", "C:\\Windows\\System32\\eToken.dll",
                             "C:\\Program Files\\SafeNet\\Authentication\\SAC\\x64\\eTPKCS11.dll",
                             "C:\\Program Files (x86)\\SafeNet\\Authentication\\SAC\\x32\\eTPKCS11.dll",
                             "C:\\Windows\\SysWOW64\\eTPKCS11.dll"}));
  EXPECT_EQ(all[1].dlls, (std::vector<std::string>{
                             "C:\\Windows\\System32\\eps2003csp11.dll", "C:\\Windows\\SysWOW64\\eps2003csp11.dll",
                             "C:\\Windows\\System32\\opensc-pkcs11.dll",
                             "C:\\Program Files\\OpenSC Project\\OpenSC\\pkcs11\\opensc-pkcs11.dll",
                             "C:\\Program Files\\EnterSafe\\ePass2003\\eps2003csp11.dll"}));
#endif
}

TEST(Catalogue, SupportedTokensAndExtraModules) {
  const auto& all = _ALL_SUPPORTED_TOKENS();
  auto off = build_supported_tokens(all, false, "");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].id, "safenet");
  EXPECT_EQ(build_supported_tokens(all, true, "").size(), 2u);

  // Extra module paths go first in the first enabled family, empty items
  // dropped; the list is split at the platform's separator (";" on Windows).
  const std::string sep(1, quelvar::platform::path_list_separator());
  auto extra = build_supported_tokens(all, false, "/a/one.so" + sep + sep + "/b/two.so" + sep);
  ASSERT_EQ(extra[0].dlls.size(), all[0].dlls.size() + 2);
  EXPECT_EQ(extra[0].dlls[0], "/a/one.so");
  EXPECT_EQ(extra[0].dlls[1], "/b/two.so");
  EXPECT_EQ(extra[0].dlls[2], all[0].dlls[0]);
}
