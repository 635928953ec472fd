// Shared pieces of the PDF-signing layer tests: an in-memory RSA signer,
// small generated PDFs, and the independent validators (pdfsig, qpdf --check,
// openssl cms and ts) run on a signed output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "support/test_ca.hpp"

namespace quelvar::pdftest {

// RSA PKCS#1 v1.5 or ECDSA over SHA-256, or pure EdDSA, with the key of a
// test certificate. The digest of the signed ranges is SHA-256, SHA-512 for
// Ed25519 and SHAKE256 for Ed448, unless `digest` names another.
class KeySigner : public pdf::Signer {
 public:
  explicit KeySigner(const testsupport::IssuedCert& cert, const EVP_MD* digest = nullptr);
  ~KeySigner() override;
  const std::string& certificate_der() const override { return der_; }
  std::string sign(std::string_view data) override;
  const EVP_MD* digest() const override { return digest_; }
  int calls = 0;

 private:
  std::string der_;
  const EVP_MD* digest_ = nullptr;
  bool eddsa_ = false;
  void* key_ = nullptr;  // EVP_PKEY*
};

// The default test certificate (made once per process).
const testsupport::IssuedCert& test_cert();

// A PDF of `pages` A4 pages with a line of text each, written by qpdf: a
// classic xref table, or object streams with an xref stream.
std::string make_test_pdf(int pages = 1, bool xref_stream = false);

// A PDF of a few hundred kilobytes whose Flate-compressed cross-reference
// stream declares `entries` entries, all but the first few compressed into
// one object stream that holds one object.
std::string make_xref_bomb(size_t entries);

// The peak resident memory of a process (VmHWM), in bytes; 0 when unknown.
size_t peak_rss_of(int pid);

// One signature as found in a signed output.
struct FoundSignature {
  std::string field_name;
  std::vector<long long> byte_range;
  std::string cms_der;          // /Contents without the zero padding
  std::string signature_value;  // SignerInfo's signature
  std::string timestamp_token;  // DER, empty when none
  bool in_fields = false;       // listed in /AcroForm /Fields
  bool in_annots = false;       // listed in its page's /Annots
  std::string reason, location;  // UTF-8
  long long docmdp_p = 0;        // /P of a DocMDP reference, 0 when none
  bool catalogue_perms = false;  // /Perms /DocMDP points at this signature
};
std::vector<FoundSignature> find_signatures(const std::string& pdf);

// Runs the validators on `pdf`, written to `path`; returns "" when all
// pass, else what failed with the tools' output. `expect_signatures` is the
// number of signatures pdfsig must find valid.
std::string validate_signed(const std::string& path, const std::string& pdf, size_t expect_signatures,
                            const std::string& tsa_ca = "");
// Only pdfsig's verdicts ("" when every signature is valid and the last
// one covers the whole document).
std::string pdfsig_verdict(const std::string& path, size_t expect_signatures);
// qpdf --check's output, "" when clean.
std::string qpdf_check(const std::string& path);

// Folder for rendered pages and outputs to look at.
std::string output_dir();

// Signs with the default certificate, no time-stamp.
pdf::SignedPdf sign_simple(pdf::Document& doc, const pdf::StampStyle* style = nullptr, long long page = 0,
                           pdf::Rect rect = {315, 30, 565, 88}, bool certify = false);

}  // namespace quelvar::pdftest
