/*
 * Copies each certificate of the Windows ROOT store into a string of its DER bytes; a store that
 * cannot be opened gives an empty list.
 */
#include "platform/trust_roots.hpp"

#include <windows.h>
// windows.h first
#include <wincrypt.h>

namespace quelvar::platform {

std::vector<std::string> system_trusted_roots_der() {
  std::vector<std::string> roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return roots;
  // Each call frees the context passed in, so the bytes are copied before stepping on.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
    roots.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(store, 0);
  return roots;
}

}  // namespace quelvar::platform
