#include <gtest/gtest.h>

#include "helper/token/messages.hpp"
#include "helper/token/pkcs11.hpp"

using namespace quelvar::token;

TEST(TokenLayerError, TextIsNameAndEightHexDigits) {
  struct Case {
    CK_RV rv;
    const char* text;
  };
  const Case cases[] = {
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT (0x000000A0)"},
      {CKR_OK, "CKR_OK (0x00000000)"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED (0x00000032)"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED (0x00000191)"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED (0x000000A4)"},
      {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED (0x00000200)"},
      {0x000001C3UL, "CKR_PIN_TOO_WEAK (0x000001C3)"},
      {0x80000000UL, "CKR_VENDOR_DEFINED+0 (0x80000000)"},
      {0x800000A0UL, "CKR_VENDOR_DEFINED+160 (0x800000A0)"},
      {0x00000004UL, "CKR_UNKNOWN (0x00000004)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(Pkcs11Error(c.rv).what(), c.text);
  EXPECT_EQ(Pkcs11Error(CKR_PIN_INCORRECT).rv(), CKR_PIN_INCORRECT);
}

TEST(TokenLayer, ModuleThatIsNotPkcs11FailsCleanly) {
  // A missing file, a file that is no library, and a library without the
  // PKCS#11 entry point: each is a load failure, never a crash.
  for (const char* path : {"/nonexistent/module.so", "/etc/hostname", "libz.so.1"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(Module::load(path), ModuleLoadError);
  }
}

// A vendor's own return value is never read as the standard value that shares
// its low digits. (The signing rules for a pulled token also look at the
// token itself, which is absent here, so only the PIN rules are compared
// there.)
TEST(TokenLayerError, VendorValuesAreNotMistakenForStandardOnes) {
  for (CK_RV rv : {0x800000A0UL, 0x800000A4UL, 0x80000003UL, 0x80000030UL, 0x800000E0UL}) {
    const Pkcs11Error vendor(rv);
    const Pkcs11Error standard(rv - 0x80000000UL);
    SCOPED_TRACE(vendor.what());
    EXPECT_NE(friendly_pkcs11_error(vendor), friendly_pkcs11_error(standard));
    if (rv == 0x800000A0UL || rv == 0x800000A4UL) {
      EXPECT_NE(friendly_signing_error(vendor), friendly_signing_error(standard));
    }
  }
}
