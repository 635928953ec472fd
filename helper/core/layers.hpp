// Availability of the three optional layers of the helper, settled once at
// start-up by a real check of each layer, and their display names.
#pragma once

#include <string>

namespace quelvar::core {

struct Availability {
  bool pkcs11 = false;   // token layer
  bool crypto = false;   // encryption layer
  bool pdfsign = false;  // PDF-signing layer
};

// Display names of the layers, used in the banner, the component guard and
// the " no instalado" failures.
inline constexpr const char* PKCS11_LAYER_NAME = "PKCS#11";
inline constexpr const char* CRYPTO_LAYER_NAME = "OpenSSL";
inline constexpr const char* PDFSIGN_LAYER_NAME = "qpdf";

// Runs the three start-up checks, in the order token layer, encryption layer,
// PDF-signing layer. In a test build (QUELVAR_TEST_HOOKS), the environment
// variable HELPER_TEST_MISSING_LAYERS, a comma-separated list of "pkcs11",
// "crypto", "pdfsign", names layers that are then reported missing whatever
// their check says; any other build never reads it.
Availability probe_layers();
// The same with the list given; a build without test hooks ignores it.
Availability probe_layers(const std::string& missing_for_tests);

// The flags of this process. Set once by set_availability() before serving.
const Availability& availability();
void set_availability(const Availability& a);

inline bool PKCS11_OK() { return availability().pkcs11; }
inline bool CRYPTO_OK() { return availability().crypto; }
inline bool PDFSIGN_OK() { return availability().pdfsign; }

bool token_layer_check();
bool crypto_layer_check();
bool pdfsign_layer_check();

}  // namespace quelvar::core
