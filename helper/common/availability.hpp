// Which of the helper's three optional layers this process has, settled once
// at start-up (app/layers.hpp runs the checks), and their display names.
#pragma once

namespace quelvar::common {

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

// The flags of this process. Set once by set_availability() before serving.
const Availability& availability();
void set_availability(const Availability& a);

inline bool PKCS11_OK() { return availability().pkcs11; }
inline bool CRYPTO_OK() { return availability().crypto; }
inline bool PDFSIGN_OK() { return availability().pdfsign; }

}  // namespace quelvar::common
