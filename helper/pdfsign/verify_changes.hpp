// The report's revision diff: what the revisions after a signature changed,
// judged object by object against the document as it stood at the
// signature's end.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <set>
#include <string>

namespace quelvar::pdfsign::report {

// Where each object's latest version lies in the file: its own offset, or
// that of the object stream holding it.
std::map<QPDFObjGen, long long> object_offsets(QPDF& q);

// From least to most; indexes CHANGE_KINDS.
enum Change {
  NONE = 0,
  SIGNATURES = 1,
  FORM_FIELDS = 2,
  ANNOTATIONS = 3,
  SIGNATURE_FIELDS_ALTERED = 4,
  PAGE_CONTENT = 5
};

// The type of the field a widget or field belongs to, inherited.
std::string field_type(QPDFObjectHandle field);

// What the revisions after offset `end` change, judged by the objects whose
// latest version lies at or after `end` (per `offsets`) against `before`,
// the document as it stood at `end` (null when it cannot be read).
Change changes_after(QPDF& after, const std::map<QPDFObjGen, long long>& offsets, size_t end, QPDF* before);

}  // namespace quelvar::pdfsign::report
