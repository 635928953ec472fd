// The PDF-signing layer: opens a PDF for an incremental update, describes a
// signature field, draws a stamp, and writes one signed revision after the
// original bytes. It knows nothing of HTTP, of the token catalogue or of the
// inventory: the signature value comes from a Signer, the time-stamp from a
// TsaClient.
//
// Failures are PdfError (or a subclass); their texts carry the words the
// helper's message rules look for:
//   encrypted input        "PDF", "encrypted", "password"
//   certified, no changes  "forbids all changes", "DocMDP"
//   unreadable             "not a PDF", "xref", "startxref", "PDF header"
//   time-stamp             "timestamp", "tsa" and the network words
//                          ("timed out", "connection", "resolve", ...)
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelvar::pdf {

class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stamp settings were refused as arguments (the engine then signs again
// without them).
class StampRejected : public PdfError {
 public:
  using PdfError::PdfError;
};

// A time-stamp request failed (network, refusal, bad answer).
class TsaError : public PdfError {
 public:
  using PdfError::PdfError;
};

struct Rect {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // lower-left, upper-right
};

// A PDF opened for an incremental update. `bytes` is not copied: it must
// outlive the Document and stays unchanged.
class Document {
 public:
  // Lenient reading: a damaged cross-reference is rebuilt when possible.
  // Throws PdfError for encrypted, certified-against-changes and unreadable
  // files.
  static std::unique_ptr<Document> open(std::string_view bytes);
  virtual ~Document() = default;

  // /Root /Pages /Count as the document declares it; nullopt when missing.
  virtual std::optional<long long> declared_page_count() const = 0;
  // Every form field of type /Sig in the interactive form, signed or empty.
  // Throws PdfError when the form cannot be enumerated.
  virtual size_t signature_field_count() const = 0;
  // The page's /MediaBox (inherited where needed); throws for a bad index.
  virtual Rect page_box(size_t page_idx) const = 0;
  // Why a certification (DocMDP) cannot be added, e.g. the document already
  // carries one; nullopt when it can. sign_document throws this text when a
  // certification is asked for regardless.
  virtual std::optional<std::string> certification_refusal() const { return std::nullopt; }
};

// A logo as the image library read it.
struct RasterImage {
  enum class Format { PNG, JPEG } format = Format::PNG;
  int width = 0;
  int height = 0;
  std::string bytes;  // the encoded file
};
// Identifies and opens a PNG or JPEG; throws PdfError when it is neither or
// cannot be decoded.
RasterImage open_image(std::string_view bytes);

// A logo turned into a PDF image XObject (RGB or grey samples, PNG alpha as
// /SMask; JPEG passed through as /DCTDecode).
struct PdfImage {
  int width = 0;
  int height = 0;
  std::string filter;        // "" (raw, Flate-compressed by the writer) or "/DCTDecode"
  std::string color_space;   // "/DeviceRGB", "/DeviceGray", "/DeviceCMYK"
  int bits_per_component = 8;
  std::string data;          // stream data
  std::string smask;         // 8-bit alpha samples, empty when opaque
  std::string decode;        // /Decode array, e.g. "[1 0 1 0 1 0 1 0]" for an Adobe CMYK JPEG; "" for none
};
PdfImage make_pdf_image(const RasterImage& image);  // throws PdfError

// What the stamp draws. `text` is a template: "%(signer)s" is the signer's
// name (the certificate's common name), "%(ts)s" the signing time, "%%" a
// single "%".
struct StampStyle {
  std::string text = " ";
  int font_size = 8;
  std::optional<PdfImage> background;
  double background_opacity = 0.25;
  std::optional<double> border_width;  // nullopt: the layer's default border
};

struct FieldSpec {
  std::string name;  // "Sig_<ms since epoch>"
  long long page_idx = 0;
  Rect rect;
};

struct SignatureMeta {
  std::string field_name;
  std::string reason;
  std::string location;
  bool certify_no_changes = false;  // DocMDP permission level 1
};

// Makes the signature value over `data` with the certificate's key: RSA
// PKCS#1 v1.5 over SHA-256, or ECDSA (DER) over the digest(). The digest also
// covers the document's byte ranges and names the CMS algorithms.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual const std::string& certificate_der() const = 0;
  virtual std::string sign(std::string_view data) = 0;
  // SHA-256 for RSA and P-256, SHA-384 for P-384, SHA-512 for P-521.
  virtual const EVP_MD* digest() const { return EVP_sha256(); }
};

// RFC 3161 client over HTTP: connect time-out 10 s, whole request 30 s.
class TsaClient {
 public:
  // Throws TsaError when the URL cannot be used (scheme, host).
  explicit TsaClient(std::string url);
  // The DER of the TimeStampToken (a CMS ContentInfo) over SHA-256 of
  // `data`, with its status, imprint and nonce checked. Throws TsaError.
  std::string timestamp(std::string_view data) const;
  const std::string& url() const { return url_; }

  // Shorter limits, for tests of a service that never answers.
  void set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds whole) {
    connect_timeout_ = connect;
    whole_timeout_ = whole;
  }

 private:
  std::string url_;
  std::chrono::milliseconds connect_timeout_{10000};
  std::chrono::milliseconds whole_timeout_{30000};
};

// The signed PDF: the original bytes followed by `update`, one incremental
// revision. The original is not copied.
struct SignedPdf {
  std::string_view original;
  std::string update;
  std::string bytes() const { return std::string(original) + update; }
  size_t size() const { return original.size() + update.size(); }
};

// Signs `doc` into `out` (emptied first). `style` null: the field gets the
// layer's own appearance. `tsa` null: no time-stamp. Throws PdfError
// (StampRejected for refused stamp settings, TsaError for the time-stamp).
void sign_document(Document& doc, const SignatureMeta& meta, Signer& signer, const TsaClient* tsa,
                   const StampStyle* style, const FieldSpec& field, SignedPdf& out);

}  // namespace quelvar::pdf
