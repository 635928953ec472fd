#include "helper/pdfsign/pdf/cms.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "helper/common/openssl_ptr.hpp"

namespace quelvar::pdf {

namespace {

// Takes the oldest queued error and drops the rest, so a second call for the same failure would
// find nothing.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(const std::string& what) { throw PdfError("CMS signature: " + what + " (" + openssl_error() + ")"); }

// DER length octets.
std::string der_length(size_t n) {
  // Below 128 the length is one octet; otherwise the first octet counts the big-endian octets that
  // follow: 5 becomes 05, and 300 becomes 82 01 2C.
  std::string out;
  if (n < 0x80) {
    out += static_cast<char>(n);
    return out;
  }
  std::string bytes;
  while (n) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  out += static_cast<char>(0x80 | bytes.size());
  return out + bytes;
}

}  // namespace

// The DER of the SET OF signed attributes as the signature covers it: each
// attribute's encoding, sorted as DER sorts a SET OF.
std::string signed_attributes_der(CMS_SignerInfo* si) {
  std::vector<std::string> items;
  int count = CMS_signed_get_attr_count(si);
  for (int i = 0; i < count; ++i) {
    X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, i);
    unsigned char* der = nullptr;
    int len = i2d_X509_ATTRIBUTE(attr, &der);
    if (len <= 0) fail("cannot encode a signed attribute");
    items.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  // X.690: compare the encodings as octet strings, the shorter one padded
  // with trailing zero octets.
  std::sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto ca = static_cast<unsigned char>(i < a.size() ? a[i] : '\0');
      const auto cb = static_cast<unsigned char>(i < b.size() ? b[i] : '\0');
      if (ca != cb) return ca < cb;
    }
    return false;
  });
  std::string body;
  for (auto& item : items) body += item;
  return "\x31" + der_length(body.size()) + body;
}

std::string build_cades_signature(std::string_view digest, Signer& signer, const TsaClient* tsa) {
  ERR_clear_error();  // a failure below names its own cause, not an older one
  const std::string& cert_der = signer.certificate_der();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  common::OpensslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) fail("the signing certificate cannot be parsed");
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (!pub) fail("the signing certificate has no usable public key");

  const unsigned flags = CMS_PARTIAL | CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  common::OpensslPtr<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) fail("cannot start the SignedData");
  // The digest names digestAlgorithm and, with the certificate's key,
  // signatureAlgorithm: sha256WithRSAEncryption's rsaEncryption, or
  // ecdsa-with-SHA256/384/512.
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert.get(), pub, signer.digest(),
                                       CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES);
  if (!si) fail("cannot add the signer");
  // OpenSSL 3.0 leaves an EdDSA signer's signatureAlgorithm empty: it is the
  // key's own algorithm (RFC 8419), the digest only names messageDigest's.
  const int key_type = EVP_PKEY_get_base_id(pub);
  if (key_type == EVP_PKEY_ED25519 || key_type == EVP_PKEY_ED448) {
    X509_ALGOR* signature_alg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &signature_alg);
    if (!signature_alg || !X509_ALGOR_set0(signature_alg, OBJ_nid2obj(key_type), V_ASN1_UNDEF, nullptr))
      fail("cannot name the EdDSA signature algorithm");
  }
  if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1))
    fail("cannot add the contentType attribute");
  if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                   static_cast<int>(digest.size())))
    fail("cannot add the messageDigest attribute");

  const std::string to_sign = signed_attributes_der(si);
  std::string value = signer.sign(to_sign);
  if (value.empty()) throw PdfError("CMS signature: the signer returned an empty signature value");
  if (!ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), value.data(), static_cast<int>(value.size())))
    fail("cannot store the signature value");

  if (tsa) {
    // The signature value is ready: the token is not kept while the
    // time-stamp service is asked, which may take its whole time-out.
    signer.value_made();
    std::string token = tsa->timestamp(value);
    if (!CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                       static_cast<int>(token.size())))
      fail("cannot attach the time-stamp token");
  }

  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) fail("cannot encode the SignedData");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace quelvar::pdf

namespace quelvar::pdf {

std::string certificate_common_name(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  common::OpensslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return "";
  X509_NAME* name = X509_get_subject_name(cert.get());
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace quelvar::pdf
