// The report's checks of one signature value: the CMS SignedData over the
// signed ranges, its signer's certificate, its embedded time-stamp, or a
// document time-stamp's token.
#pragma once

#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "helper/common/openssl_ptr.hpp"
#include "helper/pdfsign/verify_read.hpp"

namespace quelvar::pdfsign::report {

// "integrity": "ok" (the signature, its signer's certificate and its
// time-stamp all check), "altered" (the signed bytes changed), "invalid"
// (something does not check), "unsupported" (an algorithm this report cannot
// verify). "detail" says why in Spanish.
struct CmsCheck {
  std::string integrity = "invalid";
  std::string detail;
  X509* signer = nullptr;  // owned by `certs`
  common::OpensslPtr<STACK_OF(X509)> certs;
  ordered_json timestamp = nullptr;
};

// Checks the DER `der` of a /Contents as the signature of `r` in `pdf`. A
// `pades` signature must identify its signer's certificate (ESS
// signing-certificate); any signature that does must match it.
CmsCheck check_cms(std::string_view pdf, const ByteRange& r, const std::string& der, bool pades);

// The signer as /certs writes certificates; null for no certificate.
ordered_json signer_of(X509* cert);

}  // namespace quelvar::pdfsign::report
