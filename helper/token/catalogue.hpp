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
const std::vector<provider>& _ALL_SUPPORTED_TOKENS();

// The catalogue in use, fixed at first use: the enabled families, with the
// paths of HELPER_PKCS11_MODULES (separated by the platform's path-list
// separator) put first in the first family's `dlls`.
const std::vector<provider>& SUPPORTED_TOKENS();

// The `dlls` of SUPPORTED_TOKENS joined in catalogue order.
const std::vector<std::string>& PKCS11_DLLS();

// Builds a catalogue in use from the full one, the switch and the
// environment value; SUPPORTED_TOKENS() is this applied once at start.
std::vector<provider> build_supported_tokens(const std::vector<provider>& all, bool epass_enabled,
                                             const std::string& extra_modules);

namespace testing {
// Replaces the catalogue in use (tests only; call before any concurrent use).
void set_supported_tokens(std::vector<provider> tokens);
}  // namespace testing

}  // namespace quelvar::token
