// Long-term validation data: the chains of a signature's certificate and of
// its time-stamp's certificate, their revocation answers (OCSP from the
// authority information access, CRLs from the distribution points), each
// checked before it is kept, and the incremental update that stores them in
// the document security store (/DSS with /Certs, /OCSPs, /CRLs and a /VRI
// entry for the signature).
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace quelvar::pdf {

// What one request has fetched, so that documents signed by the same
// certificates ask each address once: caIssuers answers and CRLs by address,
// OCSP answers by address and the certificate asked about (each with the
// request it answered, whose nonce it carries); a fetch that failed is kept
// as failed. Every use checks the answer again; only an OCSP answer older
// than a later signature is asked for anew.
class FetchCache {
 public:
  struct Fetched {
    std::optional<std::string> body;  // nullopt: the fetch failed
    std::string request;              // what was sent (an OCSP request's DER)
  };
  const Fetched* find(const std::string& key) const;
  void keep(const std::string& key, Fetched fetched);
  void forget(const std::string& key) { entries_.erase(key); }
  size_t fetches() const { return fetches_; }  // fetches made (not served from here)
  void count_fetch() { ++fetches_; }

 private:
  std::map<std::string, Fetched> entries_;
  size_t fetches_ = 0;
};

struct LtvSources {
  std::vector<std::string> certs_der;  // the token's certificates and the configured CA bundle
  std::chrono::milliseconds per_fetch{5000};
  std::chrono::milliseconds in_all{20000};
  // Where the certificates' addresses may lead, as for the time-stamp
  // service (check_tsa_url): by default nowhere on this machine.
  bool allow_loopback = false;
  int own_port = 5099;
  FetchCache* cache = nullptr;  // none: every fetch goes out
};

// What was gathered for one signature.
struct ValidationData {
  std::vector<std::string> certs;  // DER, each once: both chains up to their roots
  std::vector<std::string> ocsps;  // DER OCSPResponse, checked
  std::vector<std::string> crls;   // DER CertificateList, checked
  bool complete = false;           // every certificate but the roots has an answer
  std::string reason;              // why not complete, for the log
  std::string reason_code;         // the same as a code for the reply: "chain_incomplete", "revocation_unavailable"
  std::vector<std::string> log;    // one line per fetch that failed or was refused
};

// The certificates of a PEM bundle file as DER; empty when it cannot be read.
std::vector<std::string> read_pem_bundle(const std::string& path);

// Builds the chains of the CMS signature's signer and of its time-stamp
// token's signer, and fetches their revocation answers. `signed_at` is the
// signature's time: an OCSP answer made before it is refused. Never throws
// for the network; the result says what is missing.
ValidationData gather_validation_data(const std::string& cms_der, const LtvSources& sources,
                                      std::chrono::system_clock::time_point signed_at);

// One OCSP answer or CRL a file carries, as checked for one signature
// (no network): it speaks of a certificate of the signature's chains (the
// signer's or its time-stamp's), its signature verifies with that chain (the
// issuer, or a responder the issuer delegated to), and it was made after the
// signing (a minute's leeway), its validity period whole.
struct EmbeddedAnswer {
  std::string kind;          // "ocsp" or "crl"
  std::string subject_name;  // the common name of the certificate it speaks of; "" for none of the chains'
  std::string status;        // "good", "revoked", "unknown"; "" when unreadable
  std::optional<std::time_t> revoked_at, this_update, next_update;
  bool valid = false;
  std::string detail;       // why not valid
  X509* subject = nullptr;  // within the check only
};
struct EmbeddedRevocation {
  std::vector<EmbeddedAnswer> answers;
  // The certificates of the chains (roots aside) without a valid answer, and
  // the last certificate of a chain that stops short of a root.
  std::vector<std::string> unanswered;
};
// At most this many certificates besides the signature's own build its
// chains, and this many answers are checked (OCSP answers first).
inline constexpr size_t MAX_EMBEDDED_CERTS = 64;
inline constexpr size_t MAX_EMBEDDED_ANSWERS = 32;
// Checks each of `ocsps` and `crls` (DER) for the signature (or time-stamp
// token) `signature_der` made at `signed_at`, whose chains are built from
// the certificates it carries and `certs_der`. `keep_unrelated`: answers
// about none of its certificates are listed too, as not valid.
EmbeddedRevocation check_embedded_revocation(const std::string& signature_der,
                                             const std::vector<std::string>& certs_der,
                                             const std::vector<std::string>& ocsps,
                                             const std::vector<std::string>& crls,
                                             std::chrono::system_clock::time_point signed_at, bool keep_unrelated);

// Appends to out.update one more revision that adds `data` to the document's
// security store, with a /VRI entry for the signature whose /Contents holds
// `contents` (empty: out.cms_der as this layer reserves it). Throws PdfError
// when the signed file cannot be read again.
void append_dss_update(SignedPdf& out, const ValidationData& data, std::string_view contents = {});

// The file's last time-stamp: the /Contents of its last document time-stamp,
// or of its last signature when that carries a time-stamp token, whichever
// covers more; with the token's time. nullopt when there is none.
struct LastTimestamp {
  std::string contents;  // the /Contents value as the file holds it
  std::chrono::system_clock::time_point time;
};
std::optional<LastTimestamp> last_timestamp(std::string_view pdf);

}  // namespace quelvar::pdf
