// Opens arbitrary bytes as a PDF and signs them with an in-memory key: the
// layer must refuse with a PdfError or write a revision after the unchanged
// original, never crash, leak or read out of bounds. The key is P-256: the
// bytes under test are the PDF's, and an ECDSA signature costs a fraction of
// an RSA one, so the run covers many more inputs in the same time.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace {

class MemorySigner : public quelvar::pdf::Signer {
 public:
  MemorySigner() {
    key_ = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Fuzz Firmante"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key_);
    X509_sign(cert, key_, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    der_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  const std::string& certificate_der() const override { return der_; }
  std::string sign(std::string_view data) override {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string out;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    out.resize(len);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string der_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemorySigner signer;
  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    auto doc = quelvar::pdf::Document::open(input);
    (void)doc->declared_page_count();
    try {
      (void)doc->signature_field_count();
    } catch (const quelvar::pdf::PdfError&) {
    }
    quelvar::pdf::StampStyle style;
    style.text = "Firmado por: %(signer)s\n%(ts)s · 100%%";
    quelvar::pdf::SignatureMeta meta{"Sig_1", "Motivo ñ", "Córdoba", (size & 1) != 0};
    quelvar::pdf::FieldSpec field{"Sig_1", 0, {300, 30, 560, 90}};
    quelvar::pdf::SignedPdf out;
    quelvar::pdf::sign_document(*doc, meta, signer, nullptr, (size & 2) ? &style : nullptr, field, out);
    if (out.original.size() != input.size() || std::memcmp(out.original.data(), input.data(), size) != 0) std::abort();
  } catch (const quelvar::pdf::PdfError&) {
  }
  return 0;
}
