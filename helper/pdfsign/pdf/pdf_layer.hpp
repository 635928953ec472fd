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
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helper/common/error.hpp"

namespace quelvar::pdf {

class PdfError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "PdfError"; }
};

// The stamp settings were refused as arguments (the engine then signs again
// without them).
class StampRejected : public PdfError {
 public:
  using PdfError::PdfError;
  std::string_view kind() const noexcept override { return "StampRejected"; }
};

// A time-stamp request failed (network, refusal, bad answer).
class TsaError : public PdfError {
 public:
  using PdfError::PdfError;
  std::string_view kind() const noexcept override { return "TsaError"; }
};

struct Rect {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // lower-left, upper-right
};

// A signature field that waits for its signature (no /V), and the widget of
// it on a page: object numbers of both (the same for a field that is its own
// widget) and the field's full name.
struct EmptySignatureField {
  std::string name;
  Rect rect;
  int field_object = 0, field_generation = 0;
  int widget_object = 0, widget_generation = 0;
};

// At most this many documents are open in the layer at once; a further
// open waits until one is closed (unless its thread already holds one: a
// thread never waits for itself). A file of many small objects takes many
// times its size in memory while it is read and signed.
inline constexpr int MAX_OPEN_DOCUMENTS = 2;

// A PDF opened for an incremental update. `bytes` is not copied: it must
// outlive the Document and stays unchanged.
class Document {
 public:
  // What a document is opened for: an update (a file certified against all
  // changes is refused), or reading only (the signature report).
  enum class Purpose { update, read };
  // Lenient reading: a damaged cross-reference is rebuilt when possible.
  // Throws PdfError (reason() pdf_encrypted, pdf_damaged, and opened for an
  // update pdf_certified for files certified against changes). Waits
  // for a turn when MAX_OPEN_DOCUMENTS are open, calling `on_wait` (with the
  // number open) before it waits.
  static std::unique_ptr<Document> open(std::string_view bytes, const std::function<void(int open_now)>& on_wait = {},
                                        Purpose purpose = Purpose::update);
  virtual ~Document() = default;

  // One of the layer's turns, held by an open document.
  class Turn;

  // /Root /Pages /Count as the document declares it; nullopt when missing.
  virtual std::optional<long long> declared_page_count() const = 0;
  // Every form field of type /Sig in the interactive form, signed or empty.
  // Throws PdfError when the form cannot be enumerated.
  virtual size_t signature_field_count() const = 0;
  // The page's /MediaBox (inherited where needed); throws for a bad index.
  virtual Rect page_box(size_t page_idx) const = 0;
  // The pages that can actually be read from the page tree, which may
  // disagree with the declared /Count; nullopt when unknown.
  virtual std::optional<size_t> real_page_count() const { return std::nullopt; }
  // What a reader sees of the page: the CropBox clipped to the MediaBox (the
  // MediaBox when there is no usable CropBox), and /Rotate as 0, 90, 180 or
  // 270 (clockwise). Throws for a bad index.
  virtual Rect visible_box(size_t page_idx) const { return page_box(page_idx); }
  virtual int rotation(size_t page_idx) const {
    (void)page_idx;
    return 0;
  }
  // The rectangles of the signature widgets already on the page (from its
  // /Annots); nullopt when the document cannot tell.
  virtual std::optional<std::vector<Rect>> signature_widgets(size_t page_idx) const {
    (void)page_idx;
    return std::nullopt;
  }
  // The rectangles of every annotation a reader draws on the page: widgets
  // of any field, signed or empty, and the other annotations (popups and
  // hidden ones left out); nullopt when the document cannot tell.
  virtual std::optional<std::vector<Rect>> occupied_rects(size_t page_idx) const { return signature_widgets(page_idx); }
  // The empty signature fields whose widget is on the page, in the order of
  // the page's /Annots; empty when the document cannot tell.
  virtual std::vector<EmptySignatureField> empty_signature_fields(size_t page_idx) const {
    (void)page_idx;
    return {};
  }
  // Why a certification (DocMDP) cannot be added: the document already
  // carries one, or already holds a signature (a certification must be the
  // first signature of a document); nullopt when it can. sign_document throws this text when a
  // certification is asked for regardless.
  virtual std::optional<std::string> certification_refusal() const { return std::nullopt; }

 private:
  std::shared_ptr<Turn> turn_;  // released after the derived document is gone
};

namespace testing {
// Documents open in the layer now, opens waiting for a turn, and the most
// open at once since the last reset.
int documents_open();
int documents_waiting();
int peak_documents_open();
void reset_peak_documents_open();
}  // namespace testing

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
  // The page's /Rotate (0, 90, 180, 270): the widget carries /MK /R and its
  // appearance is drawn turned the other way, so the reader sees it upright.
  int rotation = 0;
  // Sign into this empty field instead of adding a new one: its name and
  // rectangle are the field's own (`name` and `rect` are then not used).
  std::optional<EmptySignatureField> existing = std::nullopt;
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
  // The signature value is made and what follows (a time-stamp request)
  // needs no signer: one that holds a device may give it back until its
  // next sign().
  virtual void value_made() {}
};

// Where a time-stamp URL may lead. Only http and https; never this
// machine's `own_port` (the helper itself); loopback, link-local and
// unspecified addresses only when `allow_loopback`. Private ranges are
// allowed (intranet time-stamp services). The host is resolved: `address`
// is its first address, for the connection to use. A host that does not
// resolve, or a URL malformed otherwise, is no refusal here: the client
// says what is wrong when it is asked for a time-stamp.
struct TsaTarget {
  enum class Refusal { none, scheme, own_port, local };
  Refusal refusal = Refusal::none;
  std::string address;
  const char* text() const;  // the refusal's English text for the failure
};
TsaTarget check_tsa_url(const std::string& url, bool allow_loopback, int own_port);

// RFC 3161 client over HTTP: connect time-out 10 s, whole request 30 s.
// Every request checks its URL with check_tsa_url first and connects to the
// address checked.
class TsaClient {
 public:
  // Throws TsaError when the URL cannot be used (scheme, host).
  explicit TsaClient(std::string url);
  // The DER of the TimeStampToken (a CMS ContentInfo) over SHA-256 of
  // `data`, with its status, imprint and nonce checked. Throws TsaError.
  std::string timestamp(std::string_view data) const;
  // The same over a SHA-256 digest already made (32 bytes).
  std::string timestamp_of_digest(std::string_view sha256) const;
  const std::string& url() const { return url_; }

  // Shorter limits, for tests of a service that never answers.
  void set_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds whole) {
    connect_timeout_ = connect;
    whole_timeout_ = whole;
  }
  // Where the URL may lead (see check_tsa_url); by default nowhere local.
  void set_local_policy(bool allow_loopback, int own_port) {
    allow_loopback_ = allow_loopback;
    own_port_ = own_port;
  }

 private:
  std::string url_;
  std::chrono::milliseconds connect_timeout_{10000};
  std::chrono::milliseconds whole_timeout_{30000};
  bool allow_loopback_ = false;
  int own_port_ = 5099;
};

// Bytes of DER reserved in a signature's /Contents.
inline constexpr size_t SIGNATURE_SPACE = 16384;

// The signed PDF: the original bytes followed by `update`, one incremental
// revision. The original is not copied.
struct SignedPdf {
  std::string_view original;
  std::string update;
  std::string cms_der;  // the signature's CMS, as placed in /Contents (before its padding)
  // What the reader sees of the signature: "visible", or "invisible" when
  // its widget has no area (set by the signing engine).
  std::string stamp = "visible";
  // The whole file in one buffer of exactly its size (no growth to twice
  // the file while it is joined).
  std::string bytes() const {
    std::string joined;
    joined.reserve(original.size() + update.size());
    joined.append(original).append(update);
    return joined;
  }
  size_t size() const { return original.size() + update.size(); }
};

// Signs `doc` into `out` (emptied first). `style` null: the field gets the
// layer's own appearance. `tsa` null: no time-stamp. Throws PdfError
// (StampRejected for refused stamp settings, TsaError for the time-stamp).
void sign_document(Document& doc, const SignatureMeta& meta, Signer& signer, const TsaClient* tsa,
                   const StampStyle* style, const FieldSpec& field, SignedPdf& out);

// Appends to out.update one more revision: a document time-stamp
// (/Type /DocTimeStamp, /SubFilter /ETSI.RFC3161) over the whole file as it
// stands, in an invisible field named `field_name` on the first page.
// Throws PdfError (TsaError for the time-stamp) and leaves `out` as it was.
void append_document_timestamp(SignedPdf& out, const TsaClient& tsa, const std::string& field_name);

}  // namespace quelvar::pdf
