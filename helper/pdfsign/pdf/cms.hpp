// The CMS SignedData of a /ETSI.CAdES.detached signature.
#pragma once

#include <openssl/cms.h>

#include <string>
#include <string_view>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace quelvar::pdf {

// DER of a detached SignedData over content whose signer.digest() is
// `digest`: signed attributes contentType, messageDigest and
// signing-certificate-v2 (no signingTime), signed by `signer`; with `tsa`, the
// time-stamp token over the signature value as an unsigned attribute.
// Throws PdfError for a bad certificate; Signer and TsaClient failures pass
// through.
std::string build_cades_signature(std::string_view digest, Signer& signer, const TsaClient* tsa);

// The DER of a SignerInfo's SET OF signed attributes as its signature covers
// it: each attribute's encoding, sorted as DER sorts a SET OF. Throws
// PdfError when an attribute cannot be encoded.
std::string signed_attributes_der(CMS_SignerInfo* si);

}  // namespace quelvar::pdf

namespace quelvar::pdf {
// The certificate's subject commonName as UTF-8; "" when absent or unreadable.
std::string certificate_common_name(const std::string& der);
}  // namespace quelvar::pdf
