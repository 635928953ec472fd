// The start-up checks of the three optional layers of the helper.
#pragma once

#include <string>

#include "helper/common/availability.hpp"

namespace quelvar::app {

// The flags and the layers' names live on the floor, where every room reads them.
using common::Availability;
using common::availability;
using common::CRYPTO_LAYER_NAME;
using common::CRYPTO_OK;
using common::PDFSIGN_LAYER_NAME;
using common::PDFSIGN_OK;
using common::PKCS11_LAYER_NAME;
using common::PKCS11_OK;
using common::set_availability;

// Runs the three start-up checks, in the order token layer, encryption layer,
// PDF-signing layer. In a test build (QUELVAR_TEST_HOOKS), the environment
// variable HELPER_TEST_MISSING_LAYERS, a comma-separated list of "pkcs11",
// "crypto", "pdfsign", names layers that are then reported missing whatever
// their check says; any other build never reads it.
Availability probe_layers();
// The same with the list given; a build without test hooks ignores it.
Availability probe_layers(const std::string& missing_for_tests);

bool token_layer_check();
bool crypto_layer_check();
bool pdfsign_layer_check();

}  // namespace quelvar::app
