// A signer for the PDF layer from a PEM key and certificate on disk: RSA
// PKCS#1 v1.5 or ECDSA over SHA-256 in this process, no token.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace quelvar::bench {

// Loads a private key and its certificate once, then signs whatever the PDF layer hands it. The
// key stays owned by the object until destruction, while the certificate is kept only as DER
// bytes, returned by reference and so valid as long as the signer lives.
class PemSigner : public pdf::Signer {
 public:
  PemSigner(const char* key_path, const char* cert_path) {
    FILE* f = std::fopen(key_path, "r");
    key_ = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    f = std::fopen(cert_path, "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    if (!key_ || !cert) throw std::runtime_error("cannot read the key or certificate");
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    der_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  ~PemSigner() override { EVP_PKEY_free(key_); }
  PemSigner(const PemSigner&) = delete;
  PemSigner& operator=(const PemSigner&) = delete;
  const std::string& certificate_der() const override { return der_; }
  std::string sign(std::string_view data) override {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    // The key's type decides between RSA and ECDSA; the digest is SHA-256 for both.
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // With no output buffer this only reports the largest size the signature can take.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string out(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    // A DER-encoded ECDSA signature varies in length and may be shorter than that maximum, so the
    // unused tail is cut off.
    out.resize(len);
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string der_;
};

}  // namespace quelvar::bench
