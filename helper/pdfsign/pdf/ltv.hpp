// Long-term validation data: the chains of a signature's certificate and of
// its time-stamp's certificate, their revocation answers (OCSP from the
// authority information access, CRLs from the distribution points), each
// checked before it is kept, and the incremental update that stores them in
// the document security store (/DSS with /Certs, /OCSPs, /CRLs and a /VRI
// entry for the signature).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace quelvar::pdf {

struct LtvSources {
  std::vector<std::string> certs_der;  // the token's certificates and the configured CA bundle
  std::chrono::milliseconds per_fetch{5000};
  std::chrono::milliseconds in_all{20000};
  // Where the certificates' addresses may lead, as for the time-stamp
  // service (check_tsa_url): by default nowhere on this machine.
  bool allow_loopback = false;
  int own_port = 5099;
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
