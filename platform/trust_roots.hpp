// The certificates this system trusts as roots for TLS servers, for an
// OpenSSL client to verify against. Windows: the ROOT store of the
// certificate store (so a company CA an administrator put there is trusted
// too). POSIX: nothing; OpenSSL's own default paths serve there.
#pragma once
#include <string>
#include <vector>

namespace quelvar::platform {

// DER encodings, in the store's order.
std::vector<std::string> system_trusted_roots_der();

}  // namespace quelvar::platform
