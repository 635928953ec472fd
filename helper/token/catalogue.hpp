// The catalogue of supported tokens: which vendor modules may be installed,
// where, and how each token family shows itself on the USB bus.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quelvar::token {

struct provider {
  std::string id;
  std::string name;
  std::string driver_name;
  std::vector<std::string> dlls;
  std::vector<std::string> usb_ids;
  std::string url;
};

bool operator==(const provider& a, const provider& b);
void to_json(nlohmann::ordered_json& j, const provider& p);

extern const char* const SAC_DOWNLOAD_URL;
extern const bool EPASS_ENABLED;

// The full catalogue, switched-off families included, with this platform's
// module paths.
const std::vector<provider>& ALL_SUPPORTED_TOKENS();

// The entry of the modules an integrator names in HELPER_PKCS11_MODULES
// (absolute paths, separated by the platform's path-list separator). It is
// not a token family: it has no USB ids and no driver to download, and it is
// shown under a name of its own so that nobody takes such a module for a
// vendor's driver.
inline constexpr const char* CONFIGURED_MODULES_ID = "configured";
inline constexpr const char* CONFIGURED_MODULES_NAME = "Módulo PKCS#11 configurado";
bool is_configured_modules(const provider& p);

// The catalogue in use, fixed at first use: the entry of the configured
// modules when HELPER_PKCS11_MODULES names any, then the enabled families.
const std::vector<provider>& SUPPORTED_TOKENS();

// The `dlls` of SUPPORTED_TOKENS joined in catalogue order.
const std::vector<std::string>& PKCS11_DLLS();

// Builds a catalogue in use from the full one, the switch and the
// environment value; SUPPORTED_TOKENS() is this applied once at start. Items
// of the value that are empty or not absolute paths are left out: a bare or
// relative name would be looked up along the library search path.
std::vector<provider> build_supported_tokens(const std::vector<provider>& all, bool epass_enabled,
                                             const std::string& extra_modules);

namespace testing {
// Replaces the catalogue in use (tests only; call before any concurrent use).
void set_supported_tokens(std::vector<provider> tokens);
}  // namespace testing

}  // namespace quelvar::token
