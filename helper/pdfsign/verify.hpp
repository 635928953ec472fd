// The signature report of a PDF: who signed it, when, whether a time-stamp
// vouches for the time, whether the signed bytes are intact, what later
// revisions changed, and the certification lock. Read-only, no token: the
// report is built from the bytes alone and nothing is kept after it.
//
// Trust is not decided here: the helper has no list of trusted issuers. Every
// signature says "trust": "not_checked"; the web application's server decides
// from the signer's certificate (docs/integration.md).
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/common/error.hpp"

namespace quelvar::pdfsign {

// The PDF cannot be reported on: it is encrypted (reason() pdf_encrypted),
// or it is not a PDF that can be read (pdf_damaged). what() is the sentence
// for the user; detail() the reader's text.
class VerifyRefused : public Error {
 public:
  std::string_view kind() const noexcept override { return "VerifyRefused"; }
  VerifyRefused(Reason reason, std::string detail);
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// {"ok": true, "revisions", "signatures": [...]}; each signature has
// "field", "page", "rect", "sub_filter", "byte_range", "signer", "signing_time",
// "timestamp", "integrity", "detail", "coverage", "changes_after", "lock",
// "trust". Signatures come in signing order (by the end of their signed
// range). `pdf` is read in place, never copied. Throws VerifyRefused.
nlohmann::ordered_json pdf_signature_report(std::string_view pdf);

// What a later revision changed, from least to most: "none" (nothing the
// reader sees: validation data, metadata, extensions, the file's
// structure), "signatures" (new signatures, or signature values filled into
// empty signature fields), "form_fields" (other fields' values and
// widgets), "annotations", "signature_fields_altered" (an existing signature
// field or its widget changed or removed: its appearance, rectangle, flags
// or value), "page_content" (a page's contents or resources, pages added or
// removed, anything else the catalogue reaches).
inline constexpr const char* CHANGE_KINDS[] = {
    "none", "signatures", "form_fields", "annotations", "signature_fields_altered", "page_content"};

// The revisions of a file after the first one: each "%%EOF" that ends a
// cross-reference section counts (a linearised file's first-page trailer
// does not).
int incremental_update_count(std::string_view pdf);

}  // namespace quelvar::pdfsign
