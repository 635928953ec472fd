/*
 * Checks the catalogue of supported token families and the list built from it. The catalogue is
 * compared field by field, then handed to build_supported_tokens with a switch for the second
 * family and a text of configured module paths. The results show which entries come out and in
 * what order. The separator and the form of an absolute path differ between Windows and other
 * systems, so the cases do too.
 */
#include <gtest/gtest.h>

#include "helper/token/catalogue.hpp"
#include "platform/dynlib.hpp"

using namespace quelvar::token;

TEST(Catalogue, FullCatalogueInOrder) {
  const auto& all = ALL_SUPPORTED_TOKENS();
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
  // The second family stays in the catalogue while its switch is off, so its fields are checked
  // whatever the switch says.
  EXPECT_FALSE(EPASS_ENABLED);
#ifdef _WIN32
  // Vector equality also fixes the order of the paths, so moving one fails here.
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

TEST(Catalogue, SupportedTokensAndConfiguredModules) {
  const auto& all = ALL_SUPPORTED_TOKENS();
  // With the switch off the second family drops out, and the empty text adds no configured entry.
  auto off = build_supported_tokens(all, false, "");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].id, "safenet");
  EXPECT_EQ(build_supported_tokens(all, true, "").size(), 2u);

  // Configured modules form an entry of their own, ahead of the families,
  // which keep their own paths. Empty items and names that are not absolute
  // paths are left out.
  struct Case {
    std::string value;
    std::vector<std::string> configured;  // empty: no entry of configured modules
  };
#ifdef _WIN32
  // The list is split at ";" (a drive letter's ":" stays in its path); drive
  // paths with either slash and UNC names are absolute.
  const Case cases[] = {
      {"C:\\x\\y.dll;;Z:\\tmp\\fake.dll;", {"C:\\x\\y.dll", "Z:\\tmp\\fake.dll"}},
      {"Z:/tmp/fake.dll", {"Z:/tmp/fake.dll"}},
      {"\\\\server\\share\\p11.dll", {"\\\\server\\share\\p11.dll"}},
      {"eTPKCS11.dll;.\\here.dll;..\\up.dll;\\rooted.dll;C:relative.dll;C:\\x\\y.dll", {"C:\\x\\y.dll"}},
      {"eTPKCS11.dll", {}},
      {";", {}},
  };
#else
  const Case cases[] = {
      {"/a/one.so::/b/two.so:", {"/a/one.so", "/b/two.so"}},
      {"/a/one.so", {"/a/one.so"}},
      {"libsofthsm2.so:./here.so:../up.so:/a/one.so", {"/a/one.so"}},
      {"libsofthsm2.so", {}},
      {":", {}},
  };
#endif
  for (const auto& c : cases) {
    auto tokens = build_supported_tokens(all, false, c.value);
    // The switch is off, so safenet alone remains and a configured entry makes two. For example
    // "/a/one.so::/b/two.so:" splits into four items, the two empty ones go, and both paths share
    // one entry.
    ASSERT_EQ(tokens.size(), c.configured.empty() ? 1u : 2u) << c.value;
    // The whole entry is compared, so a configured path mixed into the family's own list would
    // show here.
    EXPECT_EQ(tokens.back(), all[0]) << c.value;
    // Without a configured entry tokens[0] is safenet itself, so the checks below do not apply.
    if (c.configured.empty()) continue;
    EXPECT_EQ(tokens[0].id, "configured");
    EXPECT_EQ(tokens[0].name, "Módulo PKCS#11 configurado");
    EXPECT_TRUE(tokens[0].usb_ids.empty());
    EXPECT_TRUE(is_configured_modules(tokens[0]));
    EXPECT_EQ(tokens[0].dlls, c.configured) << c.value;
  }
}
