// Missing-driver diagnosis: the four variants from probe outputs, and the
// POSIX probe over a folder laid out like /sys/bus/usb/devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper/token/driver_diag.hpp"
#include "platform/usb_vendor_ids.hpp"
#include "support/temp_dir.hpp"
#include "token_env.hpp"

namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using nlohmann::ordered_json;

namespace {

// One device per line. The closing newline lets the two constants be joined into the output of a
// machine with both tokens plugged in.
const std::string SAFENET_ID = "USB\\VID_0529&PID_0620\\0001A2B3C4D5\n";
const std::string FEITIAN_ID = "USB\\VID_096E&PID_0807\\5&2E5B0C1&0&1\n";

// The disabled-family answer. Its download_url is present but null, and its help already ends in a
// full stop; the sentence test relies on both.
ordered_json variant_one() {
  return {{"ok", false},
          {"error", "Este tipo de token no está disponible por el momento."},
          {"error_code", "TOKEN_NOT_SUPPORTED"},
          {"help_message",
           "El token que conectó (Feitian ePass2003) no está habilitado en esta versión de Quelvar. Por el momento, "
           "el sistema funciona con tokens SafeNet / Thales eToken. Si necesita usar este token, comuníquese con "
           "soporte."},
          {"download_url", nullptr}};
}

// The only variant with token_detected. Its help ends in a colon because the download address is
// meant to follow it.
ordered_json variant_two() {
  return {{"ok", false},
          {"error", "Se detectó un token SafeNet / Thales eToken pero falta su driver"},
          {"error_code", "DRIVER_NOT_FOUND"},
          {"token_detected", "SafeNet / Thales eToken"},
          {"help_message",
           "Detectamos su token SafeNet / Thales eToken, pero falta instalar su driver (SafeNet Authentication "
           "Client (SAC)). Es el software oficial que comunica el token con la PC. Descárguelo y siga las "
           "instrucciones:"},
          {"download_url", tk::SAC_DOWNLOAD_URL}};
}

// Carries a list of name and address pairs instead of a download_url, so the colon ending its help
// leads to the options.
ordered_json variant_four(const ordered_json& options) {
  return {{"ok", false},
          {"error", "No se encontró el driver de ningún token compatible"},
          {"error_code", "DRIVER_NOT_FOUND"},
          {"help_message",
           "Para usar Quelvar necesita el driver de su token instalado. Quelvar es compatible con estos tokens; "
           "instale el driver del suyo:"},
          {"options", options}};
}

}  // namespace

TEST(MissingDriverError, VariantFromTheProbeOutput) {
  // The expected answers assume the Feitian family is off; switched on, its token would no longer
  // give the "not supported" variant.
  if (tk::EPASS_ENABLED) GTEST_SKIP() << "built with the Feitian family switched on";
  const ordered_json all_supported = ordered_json::array({{{"name", "SafeNet / Thales eToken"},
                                                           {"url", tk::SAC_DOWNLOAD_URL}}});
  struct Case {
    const char* what;
    std::optional<std::string> probe;
    ordered_json expected;
  };
  // A plugged Feitian token decides the answer even beside a supported SafeNet one. Vendor ids
  // match in either case. A probe that failed (nullopt) gives the same answer as one that found
  // only unrelated devices, so a broken probe still leaves the user with download options.
  const Case cases[] = {
      {"Feitian alone", FEITIAN_ID, variant_one()},
      {"Feitian beside SafeNet", SAFENET_ID + FEITIAN_ID, variant_one()},
      {"SafeNet", SAFENET_ID, variant_two()},
      {"SafeNet in lower case", "usb\\vid_0529&pid_0620\\abc\n", variant_two()},
      {"nothing plugged", std::string("USB\\VID_8087&PID_0024\\5&1\n"), variant_four(all_supported)},
      {"probe failed or timed out", std::nullopt, variant_four(all_supported)},
  };
  for (const auto& c : cases) {
    quelvar::tokentest::use_modules({quelvar::tokentest::NO_MODULE}, c.probe);
    // Comparing the dumps also checks the order of the keys, which ordered_json keeps as inserted.
    EXPECT_EQ(tk::missing_driver_error().dump(), c.expected.dump()) << c.what;
  }
}

// The sentence a failed signature reports: with a download address the help
// and the address; without one the help's ":" becomes a full stop instead of
// leading to nothing.
TEST(MissingDriverError, SentenceEndsWithTheAddressOrAFullStop) {
  if (tk::EPASS_ENABLED) GTEST_SKIP() << "built with the Feitian family switched on";
  const std::string help_two = variant_two()["help_message"];
  const std::string help_one = variant_one()["help_message"];
  const std::string help_four = variant_four(ordered_json::array())["help_message"];
  // The colon stays here because the address follows it after one space.
  EXPECT_EQ(tk::missing_driver_sentence(variant_two()), help_two + " " + tk::SAC_DOWNLOAD_URL);
  EXPECT_EQ(tk::missing_driver_sentence(variant_one()), help_one);
  // Only the last character is swapped, so "...del suyo:" becomes "...del suyo.". Cutting one byte
  // is enough because the colon is a single byte in UTF-8, despite the accented text before it.
  EXPECT_EQ(tk::missing_driver_sentence(variant_four(ordered_json::array())),
            help_four.substr(0, help_four.size() - 1) + ".");
}

TEST(MissingDriverError, SeveralFamiliesListedInCatalogueOrder) {
  // A second family made from the SafeNet entry, with its identity, vendor id and address
  // replaced.
  auto other = quelvar::tokentest::safenet_with({});
  other.id = "other";
  other.name = "Otro Token";
  other.usb_ids = {"1A2B"};
  other.url = "https://drivers.example/otro";
  quelvar::tokentest::use_modules({});
  tk::testing::set_supported_tokens({quelvar::tokentest::safenet_with({}), other});
  // The probe reports the other token first and in lower case, while the catalogue lists SafeNet
  // first and has "1A2B". The expected options therefore show that order follows the catalogue and
  // that matching ignores case.
  tk::testing::set_usb_probe([] { return std::optional<std::string>("USB\\VID_1a2b&PID_1\nUSB\\VID_0529&PID_2\n"); });
  EXPECT_EQ(tk::missing_driver_error().dump(),
            ordered_json({{"ok", false},
                          {"error", "Se detectaron varios tokens pero falta el driver del que desea usar"},
                          {"error_code", "DRIVER_NOT_FOUND"},
                          {"help_message", "Detectamos varios tokens conectados. Instale el driver del que va a usar:"},
                          {"options",
                           {{{"name", "SafeNet / Thales eToken"}, {"url", tk::SAC_DOWNLOAD_URL}},
                            {{"name", "Otro Token"}, {"url", "https://drivers.example/otro"}}}}})
                .dump());
}

TEST(UsbProbe, SysfsFolderGivesVendorIds) {
  if (tk::EPASS_ENABLED) GTEST_SKIP() << "built with the Feitian family switched on";
  ts::TempDir sys;
  // Lays out one device folder, ending the values with a newline as sysfs does. An empty vendor
  // leaves idVendor out altogether instead of writing an empty file.
  auto device = [&](const std::string& name, const std::string& vendor, const std::string& product) {
    std::filesystem::create_directories(sys.file(name));
    if (!vendor.empty()) ts::write_file(sys.file(name) + "/idVendor", vendor + "\n");
    ts::write_file(sys.file(name) + "/idProduct", product + "\n");
  };
  device("1-1", "0529", "0620");
  device("1-2", "096e", "0807");
  device("1-2:1.0", "", "");  // an interface folder: no idVendor
  quelvar::platform::testing::set_usb_devices_dir(sys.path());
  auto text = quelvar::platform::usb_devices_text();
  // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("USB\\VID_0529&PID_0620"), std::string::npos);
  EXPECT_NE(text->find("USB\\VID_096e&PID_0807"), std::string::npos);

  // The real probe path, lower-case ids from sysfs included.
  quelvar::tokentest::use_modules({quelvar::tokentest::NO_MODULE});
  tk::testing::set_usb_probe(nullptr);
  // Two devices are plugged but only the SafeNet one counts as a detected token; the disabled one
  // shows up solely through the next check.
  EXPECT_EQ(tk::detect_usb_tokens().size(), 1u);
  EXPECT_TRUE(tk::_epass_plugged_but_disabled());

  // A folder that cannot be read gives no text at all, and both callers treat that as nothing
  // plugged in rather than failing.
  quelvar::platform::testing::set_usb_devices_dir(sys.file("missing"));
  EXPECT_FALSE(quelvar::platform::usb_devices_text());
  EXPECT_TRUE(tk::detect_usb_tokens().empty());
  EXPECT_FALSE(tk::_epass_plugged_but_disabled());
  // The folder setting is shared state that outlives this test, while the temporary folder is
  // deleted at its end, so the setting must not keep pointing into it.
  quelvar::platform::testing::set_usb_devices_dir("");
}
