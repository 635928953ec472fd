/*
 * An empty list makes expect_tls_peer use OpenSSL's default paths.
 */
#include "platform/trust_roots.hpp"

namespace quelvar::platform {

std::vector<std::string> system_trusted_roots_der() { return {}; }

}  // namespace quelvar::platform
