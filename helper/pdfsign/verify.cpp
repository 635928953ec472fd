#include "helper/pdfsign/verify.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "helper/pdfsign/pdf/document.hpp"
#include "helper/pdfsign/pdf/ltv.hpp"
#include "helper/pdfsign/verify_changes.hpp"
#include "helper/pdfsign/verify_cms.hpp"
#include "helper/pdfsign/verify_read.hpp"

namespace quelvar::pdfsign {

using nlohmann::ordered_json;
using namespace report;

namespace {

// The signing road's sentences for the same two cases, so that a page shows
// one wording whichever call refused the file.
constexpr const char* ENCRYPTED_SENTENCE = "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.";
constexpr const char* UNREADABLE_SENTENCE =
    "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.";

constexpr const char* DETAIL_BYTE_RANGE =
    "La firma no cubre el archivo como corresponde: fuera de lo firmado queda más que el valor de la firma "
    "(/ByteRange).";
constexpr const char* DETAIL_REVISION_END =
    "La firma no llega al final de su propia revisión: el cierre de esa versión del archivo (/Size, startxref) "
    "queda sin firmar.";
constexpr const char* DETAIL_CONTENTS = "El valor de la firma (/Contents) no se puede leer.";
constexpr const char* DETAIL_NO_FIELD_VALUE = "El campo de firma no tiene una firma legible.";
constexpr const char* DETAIL_TOO_MANY =
    "El documento tiene demasiadas firmas: esta no se comprobó.";

// Each checked signature hashes up to the whole file once: a bound on them
// keeps one request's work bounded whatever the file declares.
constexpr size_t MAX_CHECKED_SIGNATURES = 64;

// ---- the document ---------------------------------------------------------------

// The document through the PDF layer, under its limit on open documents (a
// thread that holds one already opens more without waiting for itself).
std::unique_ptr<pdf::Document> open_for_report(std::string_view pdf) {
  try {
    return pdf::Document::open(pdf, {}, pdf::Document::Purpose::read);
  } catch (const pdf::PdfError& e) {
    throw VerifyRefused(e.reason() == Reason::pdf_encrypted ? Reason::pdf_encrypted : Reason::pdf_damaged, e.what());
  } catch (const std::exception& e) {
    throw VerifyRefused(Reason::pdf_damaged, e.what());
  }
}

QPDF& qpdf_of(pdf::Document& doc) { return static_cast<pdf::QpdfDocument&>(doc).qpdf(); }

// Whether `signed_part`, blanks aside, ends with a revision's "%%EOF".
bool ends_a_revision(std::string_view signed_part) {
  size_t end = signed_part.size();
  while (end > 0 && is_pdf_space(signed_part[end - 1])) --end;
  return end >= 5 && signed_part.substr(end - 5, 5) == "%%EOF";
}

// ---- the signature fields -------------------------------------------------------

struct SigField {
  // widget stays null when the field has none. When field and widget are merged in one dictionary,
  // both handles refer to it.
  QPDFObjectHandle field;
  QPDFObjectHandle widget;
  QPDFObjectHandle value;
  std::string name;
};

// Collects the fields that hold a signature value, in form order. An empty signature field has no
// /V dictionary and is passed over.
std::vector<SigField> signature_fields(QPDF& q) {
  std::vector<SigField> out;
  QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
  if (!form.isDictionary()) return out;
  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle, int)> visit = [&](QPDFObjectHandle f, int depth) {
    if (depth > 64 || !f.isDictionary()) return;
    if (f.isIndirect() && !seen.insert(f.getObjGen()).second) return;
    QPDFObjectHandle kids = f.getKey("/Kids");
    // /Kids mixes child fields and bare widgets; a kid with /T or /FT is taken for a field. A node
    // with such kids is a group to descend into, not a signature itself.
    bool field_kids = false;
    if (kids.isArray())
      for (auto& k : kids.getArrayAsVector())
        if (k.isDictionary() && (k.hasKey("/T") || k.hasKey("/FT"))) field_kids = true;
    QPDFObjectHandle v = f.getKey("/V");
    if (field_type(f) == "/Sig" && v.isDictionary() && !field_kids) {
      SigField s{f, QPDFObjectHandle::newNull(), v, {}};
      if (name_of(f.getKey("/Subtype")).value_or("") == "/Widget") {
        s.widget = f;
      } else if (kids.isArray()) {
        // A signature field has one visible place in the report, so the first dictionary among its
        // kids stands for it.
        for (auto& k : kids.getArrayAsVector())
          if (k.isDictionary()) {
            s.widget = k;
            break;
          }
      }
      // The full name joins the partial names up the tree, such as form.sig1. If qpdf cannot build
      // it, the field's own /T is used.
      try {
        s.name = valid_utf8(QPDFFormFieldObjectHelper(f).getFullyQualifiedName());
      } catch (const std::exception&) {
        s.name = utf8_of_pdf_string(f.getKey("/T"));
      }
      out.push_back(std::move(s));
      return;
    }
    if (kids.isArray())
      for (auto& k : kids.getArrayAsVector()) visit(k, depth + 1);
  };
  QPDFObjectHandle fields = form.getKey("/Fields");
  if (fields.isArray())
    for (auto& f : fields.getArrayAsVector()) visit(f, 0);
  return out;
}

// Pages count from 1. The widget's own /P is tried first; when it is absent or matches no page,
// the /Annots arrays are searched for the widget.
ordered_json page_of(QPDF& q, QPDFObjectHandle widget) {
  if (!widget.isDictionary()) return nullptr;
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  QPDFObjectHandle p = widget.getKey("/P");
  if (p.isIndirect())
    for (size_t i = 0; i < pages.size(); ++i)
      if (QPDFObjectHandle(pages[i]).getObjGen() == p.getObjGen()) return i + 1;
  // Direct objects share the number 0 0, so a direct widget could not be told from another by
  // number.
  if (!widget.isIndirect()) return nullptr;
  for (size_t i = 0; i < pages.size(); ++i) {
    QPDFObjectHandle annots = pages[i].getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& a : annots.getArrayAsVector())
      if (a.isIndirect() && a.getObjGen() == widget.getObjGen()) return i + 1;
  }
  return nullptr;
}

ordered_json rect_of(QPDFObjectHandle widget) {
  if (!widget.isDictionary()) return nullptr;
  QPDFObjectHandle r = widget.getKey("/Rect");
  if (!r.isArray() || r.getArrayNItems() != 4) return nullptr;
  ordered_json out = ordered_json::array();
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle n = r.getArrayItem(i);
    // One bad coordinate discards the whole rectangle, so the result is either four numbers or
    // null. They keep the file's order and are not sorted into corners.
    if (!n.isNumber()) return nullptr;
    out.push_back(n.getNumericValue());
  }
  return out;
}

// The DocMDP permission of a certification signature, or nullopt.
std::optional<long long> docmdp_permission(QPDF& q, QPDFObjectHandle value) {
  // Either sign is enough: the catalogue's /Perms pointing at this very signature, or a /DocMDP
  // transform in its /Reference.
  bool certification = false;
  QPDFObjectHandle perms = q.getRoot().getKey("/Perms");
  if (perms.isDictionary()) {
    QPDFObjectHandle mdp = perms.getKey("/DocMDP");
    // Both must be indirect, because two direct objects would compare equal under the number 0 0.
    certification = mdp.isIndirect() && value.isIndirect() && mdp.getObjGen() == value.getObjGen();
  }
  std::optional<long long> p;
  QPDFObjectHandle refs = value.getKey("/Reference");
  if (refs.isArray())
    for (auto& ref : refs.getArrayAsVector()) {
      if (!ref.isDictionary() || name_of(ref.getKey("/TransformMethod")).value_or("") != "/DocMDP") continue;
      certification = true;
      // If several references name /DocMDP, the last one with parameters decides.
      QPDFObjectHandle params = ref.getKey("/TransformParams");
      if (params.isDictionary()) p = integer_of(params.getKey("/P"));
    }
  if (!certification) return std::nullopt;
  if (!p || *p < 1 || *p > 3) return 2;  // the default permission
  return p;
}

// The upper-case hex SHA-1 of a signature's /Contents: its key in the
// document security store's /VRI.
std::string vri_key(QPDFObjectHandle sig) {
  QPDFObjectHandle contents = sig.getKey("/Contents");
  if (!contents.isString()) return {};
  const std::string bytes = contents.getStringValue();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr) != 1) return {};
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

bool timestamp_verifies(const ordered_json& ts) {
  return ts.is_object() && ts.value("imprint_ok", false) && ts.value("signature_ok", false);
}

// Whether the validation data checked for a signature is whole: each answer
// valid, every certificate of its chains (roots aside) answered.
bool revocation_complete(const ordered_json& r) {
  if (!r.is_object() || !r["unanswered"].empty()) return false;
  for (const auto& a : r["answers"])
    if (!a.value("valid", false)) return false;
  return true;
}

// ---- the validation data the file carries --------------------------------------

// Each embedded answer is decoded up to this size (a CRL of a large CA is a
// few megabytes), and the report decodes this much in all: a small stream
// that inflates to gigabytes costs nothing.
constexpr size_t MAX_STORED_ITEM = 8u << 20;
constexpr size_t MAX_STORED_TOTAL = 32u << 20;
constexpr size_t MAX_STORED_ITEMS = 256;

class StoreReader {
 public:
  // The bytes of an unfiltered or /FlateDecode stream, bounded; nullopt
  // for anything else or beyond the bounds.
  std::optional<std::string> bytes(QPDFObjectHandle s) {
    if (!s.isStream() || items_++ >= MAX_STORED_ITEMS) return std::nullopt;
    QPDFObjectHandle filter = s.getDict().getKey("/Filter");
    const bool flate =
        filter.isNameAndEquals("/FlateDecode") ||
        (filter.isArray() && filter.getArrayNItems() == 1 && filter.getArrayItem(0).isNameAndEquals("/FlateDecode"));
    if (!filter.isNull() && !flate) return std::nullopt;
    std::shared_ptr<Buffer> raw = s.getRawStreamData();
    std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    if (flate) {
      auto inflated = inflate_bounded(data);
      if (!inflated) return std::nullopt;
      data = std::move(*inflated);
    }
    if (data.size() > MAX_STORED_ITEM || data.size() > MAX_STORED_TOTAL - total_) return std::nullopt;
    total_ += data.size();
    return data;
  }
  // The bytes of each stream of an array (items that cannot be read are
  // left out).
  std::vector<std::string> all(QPDFObjectHandle a) {
    std::vector<std::string> out;
    if (!a.isArray()) return out;
    for (auto& item : a.getArrayAsVector())
      if (auto b = bytes(item)) out.push_back(std::move(*b));
    return out;
  }

 private:
  std::optional<std::string> inflate_bounded(const std::string& in) {
    if (in.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::string out;
    std::array<unsigned char, 65536> chunk{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      status = inflate(&z, Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    } while (status == Z_OK && out.size() <= MAX_STORED_ITEM && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    if (status != Z_STREAM_END || out.size() > MAX_STORED_ITEM) return std::nullopt;
    return out;
  }
  size_t items_ = 0;
  size_t total_ = 0;
};

// What the document security store holds: everything, and each /VRI entry
// with the offset it was written at.
struct Store {
  std::vector<std::string> certs, ocsps, crls;
  struct Vri {
    long long written_at = -1;
    std::vector<std::string> certs, ocsps, crls;
  };
  std::map<std::string, Vri> vri;
};

Store read_store(QPDF& q, const std::map<QPDFObjGen, long long>& offsets) {
  Store store;
  QPDFObjectHandle dss = q.getRoot().getKey("/DSS");
  if (!dss.isDictionary()) return store;
  long long dss_at = -1;
  if (dss.isIndirect())
    if (auto it = offsets.find(dss.getObjGen()); it != offsets.end()) dss_at = it->second;
  StoreReader read;
  store.certs = read.all(dss.getKey("/Certs"));
  store.ocsps = read.all(dss.getKey("/OCSPs"));
  store.crls = read.all(dss.getKey("/CRLs"));
  QPDFObjectHandle vri = dss.getKey("/VRI");
  if (!vri.isDictionary()) return store;
  for (auto& [key, entry] : vri.getDictAsMap()) {
    Store::Vri v;
    // An entry kept from an earlier store stands where it was first written.
    v.written_at = dss_at;
    if (entry.isIndirect())
      if (auto it = offsets.find(entry.getObjGen()); it != offsets.end()) v.written_at = it->second;
    if (entry.isDictionary()) {
      v.certs = read.all(entry.getKey("/Cert"));
      v.ocsps = read.all(entry.getKey("/OCSP"));
      v.crls = read.all(entry.getKey("/CRL"));
    }
    store.vri[key.substr(1)] = std::move(v);
  }
  return store;
}

// "YYYY-MM-DDTHH:MM:SS+HH:MM" (as the report writes times) in seconds since
// the epoch.
std::optional<std::time_t> time_of_iso(const ordered_json& iso) {
  if (!iso.is_string()) return std::nullopt;
  const std::string& t = iso.get_ref<const std::string&>();
  int y, mo, d, h, mi, se, oh = 0, om = 0;
  char sign = '+';
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &se, &sign, &oh, &om) < 6)
    return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", y, mo, d, h, mi, se);
  ASN1_GENERALIZEDTIME* at = ASN1_GENERALIZEDTIME_new();
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0, seconds = 0;
  const bool ok =
      at && epoch && ASN1_GENERALIZEDTIME_set_string(at, text) == 1 && ASN1_TIME_diff(&days, &seconds, epoch, at) == 1;
  ASN1_GENERALIZEDTIME_free(at);
  ASN1_TIME_free(epoch);
  if (!ok) return std::nullopt;
  const long long offset = (oh * 3600LL + om * 60LL) * (sign == '-' ? -1 : 1);
  return static_cast<std::time_t>(days * 86400LL + seconds - offset);
}

std::string iso_of_time(std::time_t t) {
  ASN1_TIME* a = ASN1_TIME_set(nullptr, t);
  std::string out = a ? iso_of_asn1_time(a) : "";
  ASN1_TIME_free(a);
  return out;
}

ordered_json optional_time(const std::optional<std::time_t>& t) {
  return t ? ordered_json(iso_of_time(*t)) : ordered_json(nullptr);
}

// The check of the OCSP answers and CRLs the file carries for one
// signature: those its /VRI entry names, else those of the store that speak
// of its certificates; null when there are none.
ordered_json revocation_of(const std::string& der, const ordered_json& s, const Store& store, const std::string& key) {
  const auto vri = store.vri.find(key);
  const bool in_vri = vri != store.vri.end();
  const std::vector<std::string>& ocsps = in_vri ? vri->second.ocsps : store.ocsps;
  const std::vector<std::string>& crls = in_vri ? vri->second.crls : store.crls;
  if (ocsps.empty() && crls.empty() && !in_vri) return nullptr;
  std::vector<std::string> certs = store.certs;
  if (in_vri) certs.insert(certs.end(), vri->second.certs.begin(), vri->second.certs.end());
  // The time the answers must follow: the time-stamp's when it checks, else
  // the time the signature states.
  std::optional<std::time_t> at;
  if (timestamp_verifies(s["timestamp"])) at = time_of_iso(s["timestamp"]["gen_time"]);
  if (!at) at = time_of_iso(s["signing_time"]);
  const pdf::EmbeddedRevocation checked = pdf::check_embedded_revocation(
      der, certs, ocsps, crls, std::chrono::system_clock::from_time_t(at.value_or(0)), in_vri);
  if (checked.answers.empty() && !in_vri) return nullptr;
  ordered_json answers = ordered_json::array();
  for (const pdf::EmbeddedAnswer& a : checked.answers)
    answers.push_back(
        {{"type", a.kind},
         {"certificate", a.subject_name.empty() ? ordered_json(nullptr) : ordered_json(valid_utf8(a.subject_name))},
         {"status", a.status.empty() ? ordered_json(nullptr) : ordered_json(a.status)},
         {"revoked_at", optional_time(a.revoked_at)},
         {"this_update", optional_time(a.this_update)},
         {"next_update", optional_time(a.next_update)},
         {"valid", a.valid},
         {"detail", a.valid ? ordered_json(nullptr) : ordered_json(a.detail)}});
  ordered_json unanswered = ordered_json::array();
  for (const std::string& cn : checked.unanswered) unanswered.push_back(valid_utf8(cn));
  return {{"vri", in_vri}, {"answers", std::move(answers)}, {"unanswered", std::move(unanswered)}};
}
}  // namespace

VerifyRefused::VerifyRefused(Reason reason, std::string detail)
    : Error(reason, reason == Reason::pdf_encrypted ? ENCRYPTED_SENTENCE : UNREADABLE_SENTENCE),
      detail_(std::move(detail)) {}

int incremental_update_count(std::string_view pdf) {
  int eofs = 0;
  for (size_t at = pdf.find("%%EOF"); at != std::string_view::npos; at = pdf.find("%%EOF", at + 5)) {
    // A marker ends a section only at the end of a line (or of the file).
    size_t after = at + 5;
    if (after < pdf.size() && pdf[after] != '\r' && pdf[after] != '\n' && !is_pdf_space(pdf[after])) continue;
    // "startxref 0" before it: the first-page trailer of a linearised file.
    size_t back = at;
    while (back > 0 && is_pdf_space(pdf[back - 1])) --back;
    // Reads backwards from the marker: blanks, the offset's digits, blanks, then the keyword. In
    // "startxref 1234 %%EOF" number becomes 1234.
    size_t digits_end = back;
    while (back > 0 && pdf[back - 1] >= '0' && pdf[back - 1] <= '9') --back;
    std::string_view number = pdf.substr(back, digits_end - back);
    while (back > 0 && is_pdf_space(pdf[back - 1])) --back;
    // The test of back keeps the subtraction from wrapping at the start of the file. A marker
    // without the keyword before it, such as one inside page text, is not counted.
    if (back < 9 || pdf.substr(back - 9, 9) != "startxref") continue;
    if (number == "0") continue;
    ++eofs;
  }
  // The first section is the original document, so three sections mean two updates. A file without
  // a complete marker gives 0, not -1.
  return std::max(0, eofs - 1);
}

ordered_json pdf_signature_report(std::string_view pdf) {
  std::unique_ptr<pdf::Document> doc = open_for_report(pdf);
  QPDF* q = &qpdf_of(*doc);
  std::vector<SigField> fields;
  std::map<QPDFObjGen, long long> offsets;
  try {
    fields = signature_fields(*q);
    offsets = object_offsets(*q);
  } catch (const std::exception& e) {
    throw VerifyRefused(Reason::pdf_damaged, e.what());
  }

  struct Entry {
    size_t end;
    ordered_json json;
  };
  std::vector<Entry> entries;
  // The document as it stood at each signature's end, opened once per end.
  std::map<size_t, std::unique_ptr<pdf::Document>> before;
  // The document security store: its /VRI entries and where each was written.
  Store store;
  try {
    store = read_store(*q, offsets);
  } catch (const std::exception&) {
    store = Store{};  // an unreadable store vouches for nothing
  }
  std::map<size_t, long long> in_store;  // entries whose signature the /VRI names: where that entry was written
  size_t checked = 0;
  for (auto& f : fields) {
    ordered_json s{{"field", f.name},         {"page", nullptr},
                   {"rect", nullptr},         {"sub_filter", nullptr},
                   {"byte_range", nullptr},   {"signer", nullptr},
                   {"signing_time", nullptr}, {"timestamp", nullptr},
                   {"integrity", "invalid"},  {"detail", DETAIL_NO_FIELD_VALUE},
                   {"coverage", nullptr},     {"changes_after", nullptr},
                   {"lock", nullptr},         {"trust", "not_checked"},
                   {"revocation", nullptr}};
    size_t end = 0;
    if (++checked > MAX_CHECKED_SIGNATURES) {
      s["detail"] = DETAIL_TOO_MANY;
      entries.push_back({pdf.size() + checked, std::move(s)});  // after the checked ones
      continue;
    }
    try {
      s["page"] = page_of(*q, f.widget);
      s["rect"] = rect_of(f.widget);
      if (auto sf = name_of(f.value.getKey("/SubFilter"))) s["sub_filter"] = valid_utf8(sf->substr(1));
      s["signing_time"] = pdf_date_as_iso(f.value.getKey("/M"));
      auto range = read_byte_range(f.value.getKey("/ByteRange"), pdf.size());
      if (!range) {
        s["detail"] = DETAIL_BYTE_RANGE;
      } else {
        end = range->end();
        s["byte_range"] = {range->a, range->b, range->c, range->d};
        auto der = read_gap_contents(pdf, *range);
        if (!der) {
          s["detail"] = DETAIL_BYTE_RANGE;
        } else if (der->empty()) {
          s["detail"] = DETAIL_CONTENTS;
        } else {
          CmsCheck check = check_cms(pdf, *range, *der, s["sub_filter"] == "ETSI.CAdES.detached");
          s["signer"] = signer_of(check.signer);
          s["timestamp"] = check.timestamp;
          s["integrity"] = check.integrity;
          s["detail"] = check.detail.empty() ? ordered_json(nullptr) : ordered_json(check.detail);
          const std::string key = vri_key(f.value);
          if (auto it = store.vri.find(key); it != store.vri.end()) in_store[entries.size()] = it->second.written_at;
          s["revocation"] = revocation_of(*der, s, store, key);
        }
        // Whatever follows the signed range, blanks aside, is a later revision.
        size_t rest = end;
        while (rest < pdf.size() && is_pdf_space(pdf[rest])) ++rest;
        Change change = NONE;
        if (rest == pdf.size()) {
          s["coverage"] = "whole";
        } else {
          s["coverage"] = "revision";
          // A revision ends with its %%EOF: a range that stops short of it
          // leaves its own trailer (/Size, startxref) unsigned.
          if (!ends_a_revision(pdf.substr(0, end)) && s["integrity"] == "ok") {
            s["integrity"] = "invalid";
            s["detail"] = DETAIL_REVISION_END;
          }
          auto& prior = before[end];
          if (!prior) {
            try {
              prior = pdf::Document::open(pdf.substr(0, end), {}, pdf::Document::Purpose::read);
            } catch (const std::exception&) {
              prior.reset();
            }
          }
          change = changes_after(*q, offsets, end, prior ? &qpdf_of(*prior) : nullptr);
          s["changes_after"] = CHANGE_KINDS[change];
        }
        if (auto p = docmdp_permission(*q, f.value)) {
          const Change allowed = *p == 1 ? NONE : *p == 2 ? FORM_FIELDS : ANNOTATIONS;
          s["lock"] = {{"permission", *p}, {"violated", change > allowed}};
        }
      }
    } catch (const std::exception&) {
      // A field qpdf cannot resolve is still listed, as unreadable.
      ERR_clear_error();
    }
    entries.push_back({end, std::move(s)});
  }
  // The PAdES level each signature reaches by what the file carries: "B-B"
  // (it verifies), "B-T" (and its time-stamp verifies), "B-LT" (and the
  // document security store has a /VRI entry for it, written after it, whose
  // answers all check and cover its chains),
  // "B-LTA" (and a document time-stamp that verifies covers that store);
  // null for a signature that does not verify and for document time-stamps.
  for (size_t i = 0; i < entries.size(); ++i) {
    ordered_json& s = entries[i].json;
    s["level"] = nullptr;
    if (s["integrity"] != "ok" || s["sub_filter"] == "ETSI.RFC3161") continue;
    s["level"] = timestamp_verifies(s["timestamp"]) ? "B-T" : "B-B";
    const auto stored = in_store.find(i);
    if (s["level"] != "B-T" || stored == in_store.end() || stored->second < static_cast<long long>(entries[i].end) ||
        !revocation_complete(s["revocation"]))
      continue;
    s["level"] = "B-LT";
    for (const auto& later : entries)
      if (later.json["sub_filter"] == "ETSI.RFC3161" && later.json["integrity"] == "ok" &&
          static_cast<long long>(later.end) > stored->second)
        s["level"] = "B-LTA";
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.end < b.end; });
  ordered_json list = ordered_json::array();
  for (auto& e : entries) list.push_back(std::move(e.json));
  return {{"ok", true}, {"revisions", incremental_update_count(pdf)}, {"signatures", std::move(list)}};
}

}  // namespace quelvar::pdfsign
