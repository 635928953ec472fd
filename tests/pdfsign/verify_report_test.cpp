// The signature report in process: our own signed outputs (one and several
// signatures, a time-stamp, a certification), tampered copies of them, the
// refusals, and the agreement with pdfsig and openssl cms -verify over the
// shared corpus and our outputs, written as one table to the tests' output
// folder.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <atomic>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <fstream>
#include <map>
#include <regex>

#include "helper/pdfsign/pdf/cms.hpp"
#include "helper/pdfsign/pdf/document.hpp"
#include "helper/pdfsign/pdf/xref_budget.hpp"
#include "helper/pdfsign/verify.hpp"
#include "helper/token/inventory.hpp"
#include "pdf_support.hpp"
#include "support/command.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"
#include "tsa_process.hpp"

namespace quelvar::pdftest {
namespace {

using nlohmann::ordered_json;
using pdfsign::pdf_signature_report;
using pdfsign::VerifyRefused;

// Signs `pdf` once more with `signer`.
std::string sign_with(pdf::Signer& signer, const std::string& pdf, bool certify = false,
                      const pdf::TsaClient* tsa = nullptr, pdf::Rect rect = {315, 30, 565, 88},
                      const std::string& name = "") {
  // The counter lives for the whole process, so automatic names run on across tests. It moves only
  // when no name is given, since the increment sits in the empty-name branch. Signing one document
  // twice relies on this to get two different field names.
  static int n = 0;
  auto doc = pdf::Document::open(pdf);
  pdf::SignatureMeta meta{name.empty() ? "Sig_" + std::to_string(++n) : name, "Firma digital", "Argentina", certify};
  pdf::StampStyle style;
  style.text = "Firmado por %(signer)s";
  pdf::SignedPdf out;
  // The same field name goes into the metadata and the placement, so both describe one field. Page
  // index 0 is the page the report later prints as page 1. The signed bytes come back through the
  // out parameter.
  pdf::sign_document(*doc, meta, signer, tsa, &style, {meta.field_name, 0, rect}, out);
  return out.bytes();
}

// Signs `pdf` once more with the test certificate.
std::string sign_more(const std::string& pdf, bool certify = false, const pdf::TsaClient* tsa = nullptr,
                      pdf::Rect rect = {315, 30, 565, 88}, const std::string& name = "") {
  // Built on the first call and shared afterwards, so signatures made through this helper all
  // carry the same certificate and differ only in field, place, time-stamp and certification.
  static KeySigner signer(test_cert());
  return sign_with(signer, pdf, certify, tsa, rect, name);
}

// An incremental update written by hand: `objects` (number -> body) after the
// file, a classic xref section for them and a trailer chained to the last one.
std::string append_update(const std::string& pdf, const std::map<int, std::string>& objects) {
  // qpdf is used here only to read the old trailer; the output is the input's bytes with text
  // added behind them. No signed byte moves, which is why a signature in the input stays
  // verifiable after the update.
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  QPDFObjectHandle trailer = q.getTrailer();
  // Starts at the old /Size and rises only for object numbers beyond it. With /Size 12, rewriting
  // object 4 leaves 12, while adding object 12 makes it 13, one past the highest number in use.
  long long size = trailer.getKey("/Size").getIntValue();
  std::string out = pdf;
  if (out.back() != '\n') out += '\n';
  std::map<int, size_t> offsets;
  for (auto& [num, body] : objects) {
    // The offset is taken before the object's text is added, and after the newline that may be put
    // behind the old end of file, so it points exactly at the object's number. Taken any later,
    // the xref entry would miss the object.
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    size = std::max<long long>(size, num + 1);
  }
  const size_t xref = out.size();
  out += "xref\n";
  // Each object gets a subsection of its own with a count of 1, so the numbers need not be
  // consecutive: objects 4 and 12 give the headings "4 1" and "12 1".
  for (auto& [num, off] : offsets) {
    char entry[32];
    // A classic xref entry is exactly 20 bytes: ten digits of offset, a space, five digits of
    // generation, a space, the letter n, a space and a newline. The generation is fixed at 0, as
    // in the object headers above, so a replaced object must have generation 0 too.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += std::to_string(num) + " 1\n" + entry;
  }
  // /Prev points at the xref section the old file's own startxref names, which keeps untouched
  // objects reachable. Only /Size, /Root and /Prev are written; other keys of the old trailer are
  // not carried over.
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + trailer.getKey("/Root").unparse() + " /Prev " +
         std::to_string(pdf::read_file_tail(pdf).startxref) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The first page's dictionary as written, with `key` set to `value`.
std::pair<int, std::string> page_with(const std::string& pdf, const std::string& key, const std::string& value) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  QPDFObjectHandle page = q.getAllPages().at(0);
  std::string dict = "<<";
  // An indirect value unparses as its reference and a direct one as its full text, so the result
  // can stand as an object body. The old value of the key is left out, otherwise the dictionary
  // would hold the key twice. Nothing is written here: the caller hands the number and the body to
  // append_update.
  for (auto& [k, v] : page.getDictAsMap())
    if (k != key) dict += " " + k + " " + v.unparse();
  dict += " " + key + " " + value + " >>";
  return {page.getObjGen().getObj(), dict};
}

// Returns the entries of /Annots without the brackets, each followed by a space, so a caller can
// add one more reference and close the array itself. A page without the array gives an empty
// string, and the same concatenation still works.
std::string annots_of_first_page(const std::string& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  QPDFObjectHandle page = q.getAllPages().at(0);
  QPDFObjectHandle annots = page.getKey("/Annots");
  std::string items;
  if (annots.isArray())
    for (auto& a : annots.getArrayAsVector()) items += a.unparse() + " ";
  return items;
}

// /Size is one more than the highest object number, hence the first free number for an object to
// be added. It must be read from the very document that will be extended, since each signing uses
// up numbers.
long long next_object(const std::string& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  return q.getTrailer().getKey("/Size").getIntValue();
}

// The hex digits of the first signature's /Contents in the file.
std::pair<size_t, size_t> contents_gap(const ordered_json& sig) {
  // With a range [0 b c d] the gap runs from b up to, but not including, c. It includes the angle
  // brackets: '<' sits at the first position and '>' just before the second. Callers add 1 to
  // reach the first digit. Using b as a file offset holds because the first range starts at 0.
  auto br = sig.at("byte_range");
  return {br[1].get<size_t>(), br[2].get<size_t>()};
}

// Returns a reference into the report, so a caller that passes a temporary has to copy the result
// or use it within the same expression. A missing entry throws from at() and fails the test
// instead of yielding a null value.
const ordered_json& only(const ordered_json& report, size_t i = 0) { return report.at("signatures").at(i); }

// Both ways of writing the cross-reference data are tried. The count of revisions leaves out the
// original file, so an unsigned document has 0, and the list of signatures is an empty array, not
// null.
TEST(VerifyReport, UnsignedPdfHasNoSignatures) {
  for (bool xref_stream : {false, true}) {
    auto r = pdf_signature_report(make_test_pdf(2, xref_stream));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["revisions"], 0);
    EXPECT_EQ(r["signatures"], ordered_json::array());
  }
}

TEST(VerifyReport, OwnSignatureReadsAsTheSignerAndTheFieldWrote) {
  // A name and a rectangle other than the helper's defaults are passed, so the values read back
  // can only come from this call and not from a default or the running counter.
  const std::string signed_pdf = sign_more(make_test_pdf(), false, nullptr, {300, 40, 520, 100}, "Sig_Uno");
  auto r = pdf_signature_report(signed_pdf);
  ASSERT_EQ(r["signatures"].size(), 1u) << r.dump(1);
  const auto& s = only(r);
  EXPECT_EQ(r["revisions"], 1);
  EXPECT_EQ(s["field"], "Sig_Uno");
  EXPECT_EQ(s["page"], 1);
  EXPECT_EQ(s["rect"], ordered_json::parse("[300, 40, 520, 100]"));
  EXPECT_EQ(s["sub_filter"], "ETSI.CAdES.detached");
  EXPECT_EQ(s["integrity"], "ok");
  EXPECT_EQ(s["detail"], nullptr);
  EXPECT_EQ(s["coverage"], "whole");
  EXPECT_EQ(s["changes_after"], nullptr);
  EXPECT_EQ(s["lock"], nullptr);
  EXPECT_EQ(s["trust"], "not_checked");
  EXPECT_EQ(s["timestamp"], nullptr);
  // The time depends on the clock, so only its form is checked: seconds precision and an explicit
  // numeric offset. A value ending in Z would not match.
  EXPECT_TRUE(std::regex_match(s["signing_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << s["signing_time"];
  // The signer as the inventory writes the same certificate.
  token::cert_info c = token::cert_info_from_der(test_cert().der, 0);
  const auto& signer = s["signer"];
  EXPECT_EQ(signer["common_name"], c.common_name);
  EXPECT_EQ(signer["issuer_cn"], c.issuer_cn);
  EXPECT_EQ(signer["serial_number"], c.serial_number);
  EXPECT_EQ(signer["valid_from"], c.valid_from);
  EXPECT_EQ(signer["valid_to"], c.valid_to);
  EXPECT_EQ(signer["fingerprint"], test_cert().fingerprint);
  EXPECT_EQ(signer["cert_der_b64"], test_cert().der_b64);
}

TEST(VerifyReport, SeveralSignaturesComeInSigningOrderWithTheirCoverage) {
  // Each call signs the previous call's output, so every signature covers the file as it stood
  // when it was made. Only Sig_C reaches the end of the final file; the two before it end at their
  // own revision.
  std::string pdf = sign_more(make_test_pdf(1, true), false, nullptr, {315, 30, 565, 88}, "Sig_A");
  pdf = sign_more(pdf, false, nullptr, {315, 100, 565, 158}, "Sig_B");
  pdf = sign_more(pdf, false, nullptr, {315, 170, 565, 228}, "Sig_C");
  auto r = pdf_signature_report(pdf);
  ASSERT_EQ(r["signatures"].size(), 3u);
  EXPECT_EQ(r["revisions"], 3);
  const char* names[] = {"Sig_A", "Sig_B", "Sig_C"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& s = only(r, i);
    EXPECT_EQ(s["field"], names[i]);
    EXPECT_EQ(s["integrity"], "ok");
    EXPECT_EQ(s["coverage"], i == 2 ? "whole" : "revision");
    // Null and "none" mean different things. Null says that no revision follows, as for the last
    // signature here; "none" would say that one follows and changes nothing a reader sees.
    EXPECT_EQ(s["changes_after"], i == 2 ? ordered_json(nullptr) : ordered_json("signatures")) << s.dump();
  }
}

TEST(VerifyReport, EmbeddedTimestampGivesItsTimeServiceAndImprint) {
  // The service has to stay alive while the client is used, as the time-stamp is requested during
  // signing. It is therefore declared first and destroyed last.
  TsaProcess tsa;
  pdf::TsaClient client(tsa.url());
  client.set_local_policy(true, 5099);  // the test service listens on loopback
  auto r = pdf_signature_report(sign_more(make_test_pdf(), false, &client));
  const auto& ts = only(r)["timestamp"];
  ASSERT_TRUE(ts.is_object()) << r.dump(1);
  EXPECT_EQ(ts["imprint_ok"], true);
  EXPECT_TRUE(ts["tsa_cn"].is_string() && !ts["tsa_cn"].get<std::string>().empty()) << ts;
  // A time-stamp's time is UTC by definition, so the offset must be exactly +00:00, whereas the
  // signing time may carry another one.
  EXPECT_TRUE(std::regex_match(ts["gen_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
      << ts;
  EXPECT_EQ(only(r)["integrity"], "ok");
}

// Later revisions of a signed document, and what the report says of them.
TEST(VerifyReport, LaterRevisionsAreNamedByWhatTheyChange) {
  const std::string base = sign_more(make_test_pdf());
  // The cases below all extend their own copy of the same base, so they can all use this one
  // number for their new object.
  const long long n = next_object(base);
  struct Case {
    const char* what;
    std::string pdf;
    const char* changes_after;
  };
  auto [page_num, page_new_contents] = page_with(base, "/Contents", std::to_string(n) + " 0 R");
  auto [page_num2, page_new_annots] =
      page_with(base, "/Annots", "[" + annots_of_first_page(base) + std::to_string(n) + " 0 R]");
  // /Length counts the bytes between the line breaks: "BT /F1 40 Tf (X) Tj ET" is 22 characters.
  // Changing the text means changing the number with it.
  const std::string stream = "<< /Length 22 >>\nstream\nBT /F1 40 Tf (X) Tj ET\nendstream";
  std::vector<Case> cases = {
      {"page content replaced", append_update(base, {{page_num, page_new_contents}, {int(n), stream}}),
       "page_content"},
      {"a text note added",
       append_update(base, {{page_num2, page_new_annots},
                            {int(n), "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (nota) >>"}}),
       "annotations"},
      {"page turned", append_update(base, {{page_num, page_with(base, "/Rotate", "90").second}}),
       "page_content"},
  };
  // An object nothing refers to: nothing a reader sees changes.
  cases.push_back({"an unreferenced object added", append_update(base, {{int(n), "<< /Producer (otra herramienta) >>"}}), "none"});
  // The integrity stays "ok" in each case because the updates only add bytes behind the signed
  // ranges. What changes is the coverage, from "whole" to "revision", and the description of the
  // later change. The 2 revisions are the signing and the update.
  for (auto& c : cases) {
    auto r = pdf_signature_report(c.pdf);
    ASSERT_EQ(r["signatures"].size(), 1u) << c.what;
    const auto& s = only(r);
    EXPECT_EQ(s["integrity"], "ok") << c.what;
    EXPECT_EQ(s["coverage"], "revision") << c.what;
    EXPECT_EQ(s["changes_after"], c.changes_after) << c.what << "\n" << s.dump();
    EXPECT_EQ(r["revisions"], 2) << c.what;
  }
}

// The signature field named `name` (its merged widget) as written, with
// `key` set to `value`.
std::pair<int, std::string> signature_widget_with(const std::string& pdf, const std::string& name,
                                                  const std::string& key, const std::string& value) {
  // Looks through the top level of /Fields only and takes the first exact match of /T. When
  // nothing matches, the test is marked as failed but goes on with object number 0 and an empty
  // body, so the failure recorded here is the one to read first.
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  for (auto& f : q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayAsVector()) {
    if (!f.getKey("/T").isString() || f.getKey("/T").getUTF8Value() != name) continue;
    std::string dict = "<<";
    for (auto& [k, v] : f.getDictAsMap())
      if (k != key) dict += " " + k + " " + v.unparse();
    return {f.getObjGen().getObj(), dict + " " + key + " " + value + " >>"};
  }
  ADD_FAILURE() << "no field " << name;
  return {0, ""};
}

// The catalogue as written, with `extra` added.
std::pair<int, std::string> catalogue_with(const std::string& pdf, const std::string& extra) {
  // Unlike page_with, this drops no existing key. The extra text may only name keys the catalogue
  // does not have yet, or the dictionary would hold one twice.
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  std::string dict = "<<";
  for (auto& [k, v] : q.getRoot().getDictAsMap()) dict += " " + k + " " + v.unparse();
  return {q.getRoot().getObjGen().getObj(), dict + " " + extra + " >>"};
}

// `signed_pdf`'s last signature made again over a /ByteRange that stops
// `short_by` bytes before the end of its revision, signed by the same key.
std::string signed_short_of_its_end(const std::string& signed_pdf, size_t short_by) {
  static KeySigner signer(test_cert());
  // The ranges come from the report's first signature, while the text patched below is the last
  // /ByteRange in the file. Both are the same signature when the document has just one, which is
  // what the caller passes.
  const auto sig = only(pdf_signature_report(signed_pdf));
  auto br = sig["byte_range"];
  const size_t a = br[0], b = br[1], c = br[2], d = br[3];
  std::string out = signed_pdf;
  const size_t at = out.rfind("/ByteRange");
  const size_t open = out.find('[', at), close = out.find(']', open);
  std::string numbers =
      std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d - short_by);
  // Pads with spaces so the array fills the same room as before and no offset after it moves. The
  // new numbers always fit, since the last one is only reduced and cannot gain digits.
  numbers.resize(close - open - 1, ' ');
  out.replace(open + 1, close - open - 1, numbers);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The hash has to come after the new numbers are in place, because the /ByteRange text itself
  // lies inside the first signed range. Hashing earlier would give a signature that fails for the
  // wrong reason, as altered content.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, out.data() + a, b);
  EVP_DigestUpdate(ctx, out.data() + c, d - short_by);
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  const std::string cms = pdf::build_cades_signature(std::string_view(reinterpret_cast<char*>(md), n), signer, nullptr);
  static const char* digits = "0123456789ABCDEF";
  // The first digit goes just after the '<' at a + b, and each byte takes two digits: 0x3A becomes
  // '3' then 'A'. Digits beyond the new signature are left as they were; DER states its own
  // length, so a reader knows where the value ends.
  for (size_t i = 0; i < cms.size(); ++i) {
    out[a + b + 1 + 2 * i] = digits[static_cast<unsigned char>(cms[i]) >> 4];
    out[a + b + 2 + 2 * i] = digits[static_cast<unsigned char>(cms[i]) & 15];
  }
  return out;
}

// Later revisions that touch an earlier signature's field or widget, or
// what else a signing update rewrites.
struct LaterChange {
  const char* what;
  std::string pdf;
  const char* changes_after;  // of the first signature, "Sig_Primera"
};

// Every case starts from a document whose first signature is Sig_Primera, certified or not as
// asked, and adds one later revision. The verification test and the agreement table both use the
// list, so a new case is covered in both.
std::vector<LaterChange> later_changes_to_a_signature(bool certified) {
  {
    const std::string base = sign_more(make_test_pdf(2), certified, nullptr, {315, 30, 565, 88}, "Sig_Primera");
    // The first free number after signing. Only the empty form needs it; the rectangle, flag and
    // catalogue cases rewrite objects that already exist.
    const int n = static_cast<int>(next_object(base));
    using Case = LaterChange;
    auto [w, empty_ap] = signature_widget_with(base, "Sig_Primera", "/AP", "<< /N " + std::to_string(n) + " 0 R >>");
    std::vector<Case> cases = {
        {"stamp replaced by an empty form",
         append_update(base,
                       {{w, empty_ap},
                        {n, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Length 0 >>\nstream\n\nendstream"}}),
         "signature_fields_altered"},
        {"stamp's rectangle emptied",
         append_update(base, {signature_widget_with(base, "Sig_Primera", "/Rect", "[0 0 0 0]")}),
         "signature_fields_altered"},
        {"stamp hidden", append_update(base, {signature_widget_with(base, "Sig_Primera", "/F", "2")}),
         "signature_fields_altered"},
        {"the catalogue declares a version and an extension",
         append_update(base, {catalogue_with(base,
                                             "/Version /2.0 /Extensions << /ISO_ [<< /Type "
                                             "/DeveloperExtensions /BaseVersion /2.0 /ExtensionLevel 32002 >>] >>")}),
         "none"},
    };
    // (The layer itself refuses to sign a document certified against changes.)
    if (!certified)
      cases.push_back({"a second signature", sign_more(base, false, nullptr, {315, 100, 565, 158}), "signatures"});
    // A new signature whose widget draws with the stream page 2 shows:
    // rewriting it changes that page.
    const std::string shared_base = [&] {
      // The shared streams have to be in place before the signature, so that a later rewrite of
      // them is a change to signed content. The order is: page 2 starts drawing object 90, the
      // catalogue names object 91, and only then is the document signed.
      const std::string unsigned_pdf = make_test_pdf(2);
      QPDF q;
      q.setSuppressWarnings(true);
      q.processMemoryFile("in", unsigned_pdf.data(), unsigned_pdf.size());
      QPDFObjectHandle second = q.getAllPages().at(1);
      std::string page_dict = "<<";
      for (auto& [k, v] : second.getDictAsMap())
        if (k != "/Resources") page_dict += " " + k + " " + v.unparse();
      // Page 2's resources are replaced by one that maps /Fx to object 90, so that the page refers
      // to a stream which the later widget will also use as its appearance.
      page_dict += " /Resources << /XObject << /Fx 90 0 R >> >> >>";
      const std::string blank = "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 0 >>\nstream\n\nendstream";
      // Objects 90 and 91 are fixed numbers, because the page and the catalogue must name them
      // before they exist. Adding them raises /Size to at least 91 and then 92, so signing takes
      // its own numbers from beyond them.
      std::string with_page = append_update(unsigned_pdf, {{second.getObjGen().getObj(), page_dict}, {90, blank}});
      // The catalogue names the same stream among its appearances.
      return sign_more(
          append_update(with_page,
                        {catalogue_with(with_page, "/Names << /AP << /Names [(sello) 91 0 R] >> >>"), {91, blank}}),
          certified, nullptr, {315, 30, 565, 88}, "Sig_Primera");
    }();
    {
      // Read from the signed document, not from the unsigned one: signing has added objects, and a
      // number taken earlier could replace one of them.
      const int m = static_cast<int>(next_object(shared_base));
      auto [page1, annots] =
          page_with(shared_base, "/Annots", "[" + annots_of_first_page(shared_base) + std::to_string(m) + " 0 R]");
      // Taken alone, a new signature widget on page 1 looks like plain signing. The same update
      // also redefines object 90, the widget's appearance, from an empty form to one with text,
      // and page 2 draws that object too. The expected answer is therefore "page_content", not
      // "signatures".
      cases.push_back(
          {"a signing update that also rewrites a stream page 2 draws",
           append_update(shared_base,
                         {{page1, annots},
                          {m, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Otra) /Rect [10 10 60 40] /P " +
                                  std::to_string(page1) + " 0 R /AP << /N 90 0 R >> >>"},
                          {90,
                           "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 22 >>\nstream\nBT /F1 "
                           "40 Tf (X) Tj ET\nendstream"}}),
           "page_content"});
      // The same construction with object 91, which no page draws but the catalogue lists under
      // /Names. An appearance stream that something else already referred to before the update
      // counts as changed content here as well.
      cases.push_back(
          {"a signing update that also rewrites a stream the catalogue names",
           append_update(shared_base,
                         {{page1, annots},
                          {m, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (Otra) /Rect [10 10 60 40] /P " +
                                  std::to_string(page1) + " 0 R /AP << /N 91 0 R >> >>"},
                          {91,
                           "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 22 >>\nstream\nBT /F1 "
                           "40 Tf (X) Tj ET\nendstream"}}),
           "page_content"});
    }
    return cases;
  }
}

TEST(VerifyReport, UpdatesThatAlterAnEarlierSignatureAreNamedSo) {
  for (bool certified : {false, true}) {
    for (auto& c : later_changes_to_a_signature(certified)) {
      auto r = pdf_signature_report(c.pdf);
      // The document may hold a second signature by now. The first entry must still be
      // Sig_Primera, because the list follows signing order and the expected change is stated for
      // the earliest signature.
      const auto& s = only(r);
      EXPECT_EQ(s["field"], "Sig_Primera") << c.what;
      EXPECT_EQ(s["integrity"], "ok") << c.what << "\n" << s.dump();
      EXPECT_EQ(s["changes_after"], c.changes_after) << c.what << (certified ? " (certified)" : "") << "\n" << s.dump();
      if (certified) {
        // Under certification, each change other than "none" must count as a violation. The
        // catalogue case is the one that ends in "none", so it proves that a later revision does
        // not break the lock merely by existing.
        const bool violated = std::string(c.changes_after) != "none";
        EXPECT_EQ(s["lock"]["violated"], violated) << c.what;
      }
    }
  }
}

// A range that stops inside its own revision leaves that revision's
// trailer unsigned: invalid, whatever follows.
TEST(VerifyReport, ARangeThatStopsShortOfItsRevisionsEndIsInvalid) {
  const std::string signed_pdf = sign_more(make_test_pdf());
  // Counts the bytes from the last startxref to the end of the file. If the file had 20000 bytes
  // and the keyword began at 19980, this would be 20 and the shortened range would stop right
  // before the keyword.
  const size_t tail = signed_pdf.size() - signed_pdf.rfind("startxref");
  const std::string short_range = signed_short_of_its_end(signed_pdf, tail);
  auto r = pdf_signature_report(short_range);
  // No other revision follows, yet the coverage is not "whole", because the range does not reach
  // the end of the file. The signature itself matches its range; the verdict comes from the
  // uncovered tail, which the detail must name.
  EXPECT_EQ(only(r)["coverage"], "revision");
  EXPECT_EQ(only(r)["integrity"], "invalid") << only(r).dump();
  EXPECT_TRUE(only(r)["detail"].get<std::string>().find("startxref") != std::string::npos) << only(r)["detail"];
  // The same signature over its whole revision, followed by another one.
  EXPECT_EQ(only(pdf_signature_report(sign_more(signed_pdf)))["integrity"], "ok");
}

TEST(VerifyReport, CertificationLockAndItsViolation) {
  const std::string certified = sign_more(make_test_pdf(), true);
  auto r = pdf_signature_report(certified);
  // The whole object is compared, so a key added to or missing from the lock fails the test as
  // well as a wrong value.
  EXPECT_EQ(only(r)["lock"], ordered_json::parse(R"({"permission": 1, "violated": false})"));

  const long long n = next_object(certified);
  auto [page_num, page_dict] = page_with(certified, "/Contents", std::to_string(n) + " 0 R");
  const std::string changed = append_update(
      certified, {{page_num, page_dict}, {int(n), "<< /Length 22 >>\nstream\nBT /F1 40 Tf (X) Tj ET\nendstream"}});
  r = pdf_signature_report(changed);
  // Integrity and lock are judged apart. The signed bytes are intact, so the signature stays "ok",
  // while the update after it breaks what the certification allowed.
  EXPECT_EQ(only(r)["integrity"], "ok");
  EXPECT_EQ(only(r)["lock"], ordered_json::parse(R"({"permission": 1, "violated": true})"));
}

// Tampered copies: each is reported for what it is.
TEST(VerifyReport, TamperedCopiesAreReportedAsSuch) {
  // Two signed documents with different page counts: the first is altered in several ways, the
  // second supplies a genuine signature that belongs to other content.
  const std::string good = sign_more(make_test_pdf());
  const std::string other = sign_more(make_test_pdf(2));
  const auto sig = only(pdf_signature_report(good));
  auto [gap_begin, gap_end] = contents_gap(sig);
  struct Case {
    const char* what;
    std::string pdf;
    const char* integrity;
  };
  std::string byte_changed = good;
  byte_changed[11] ^= 0x01;  // the binary comment under the header, inside the first signed range
  std::string value_changed = good;
  // A digit inside the signature value, the last part of the DER.
  size_t der_end = value_changed.find_last_not_of('0', gap_end - 2);
  // The search for the last digit starts just before the closing '>' and skips the zero padding,
  // so it finds the end of the DER. Stepping back 40 digits, or 20 bytes, lands inside the
  // signature value. A '1' becomes '2' and anything else becomes '1', so the digit always changes.
  value_changed[der_end - 40] = value_changed[der_end - 40] == '1' ? '2' : '1';
  std::string contents_replaced = good;
  const auto other_sig = only(pdf_signature_report(other));
  auto [o_begin, o_end] = contents_gap(other_sig);
  // The gaps must have equal length, or the replacement would shift everything after it and the
  // ranges would no longer fit the file.
  ASSERT_EQ(o_end - o_begin, gap_end - gap_begin);
  // The transplanted signature is sound in itself, but the digest it signs belongs to the other
  // document. That is why the answer is "altered" and not "invalid".
  contents_replaced.replace(gap_begin, gap_end - gap_begin, other.substr(o_begin, o_end - o_begin));
  std::string contents_garbage = good;
  // Eight digits are the first four bytes of the DER, enough to destroy its header so that it no
  // longer parses. The position skips the '<', and the length of the file stays the same.
  contents_garbage.replace(gap_begin + 1, 8, "00000000");
  std::vector<Case> cases = {
      {"one byte changed inside a signed range", byte_changed, "altered"},
      {"one digit of the signature value changed", value_changed, "invalid"},
      {"/Contents replaced by another document's signature", contents_replaced, "altered"},
      {"/Contents replaced by zeros", contents_garbage, "invalid"},
  };
  for (auto& c : cases) {
    auto r = pdf_signature_report(c.pdf);
    ASSERT_EQ(r["signatures"].size(), 1u) << c.what;
    EXPECT_EQ(only(r)["integrity"], c.integrity) << c.what << "\n" << only(r).dump();
    EXPECT_TRUE(only(r)["detail"].is_string()) << c.what;
  }
}

// ---- the signature value's own bytes ---------------------------------------------

// `pdf` with the DER of signature `index`'s /Contents edited by `edit` (the
// hexadecimal string rewritten in place, same length).
std::string with_contents(const std::string& pdf, const std::function<void(std::string& der)>& edit, size_t index = 0) {
  // The gap lies outside the signed ranges, so an edit made here never changes the document's
  // digest. Whatever the report then finds wrong comes from the signature's own bytes.
  auto [begin, end] = contents_gap(only(pdf_signature_report(pdf), index));
  std::string der;
  // Decodes the whole gap, zero padding included. With begin 100 and end 110 the digits are at 101
  // to 108, so the loop runs for 101, 103, 105 and 107 and gives 4 bytes; at 109 it stops before
  // the '>'.
  for (size_t i = begin + 1; i + 1 < end; i += 2) der += static_cast<char>(std::stoi(pdf.substr(i, 2), nullptr, 16));
  const size_t size = der.size();
  edit(der);
  // An edit must keep the size, because the digits are written back over the old ones. More bytes
  // than before would run over the closing '>' and into the signed range behind it.
  EXPECT_EQ(der.size(), size);
  std::string out = pdf;
  static const char* digits = "0123456789ABCDEF";
  for (size_t i = 0; i < der.size(); ++i) {
    out[begin + 1 + 2 * i] = digits[static_cast<unsigned char>(der[i]) >> 4];
    out[begin + 2 + 2 * i] = digits[static_cast<unsigned char>(der[i]) & 15];
  }
  return out;
}

// Replaces every `from` in the DER by `to` (same length); fails the test
// when there is none.
std::function<void(std::string&)> replacing(const std::string& from, const std::string& to) {
  // Both strings are captured by value, since the returned function is used after the arguments
  // are gone.
  return [from, to](std::string& der) {
    size_t hits = 0;
    // The search goes on behind the text just written, so a replacement that contains the search
    // text is not found again and the loop ends. Equal lengths keep the length fields of the DER
    // around the text valid.
    for (size_t at = der.find(from); at != std::string::npos; at = der.find(from, at + to.size()), ++hits)
      der.replace(at, from.size(), to);
    EXPECT_GT(hits, 0u) << from;
  };
}

// A signer whose certificate names a person with a CUIT.
KeySigner& cuit_signer() {
  // Issued once per process, so the certificate embedded in a signature made earlier is byte for
  // byte the one this signer returns later. Searching for it inside the CMS depends on that.
  static KeySigner signer(testsupport::issue_cert({.cn = "Ana Pérez Muñoz", .serial_number = "CUIT 20123456789"}));
  return signer;
}

// Keeps one signer per pair of key type and digest, issuing a certificate on first use. The digest
// is part of the key, so the ordinary Ed25519 signer and the one forced to SHA-256 stay separate,
// each with its own certificate.
KeySigner& eddsa_signer(testsupport::KeyType type, const EVP_MD* digest = nullptr) {
  static std::map<std::pair<int, const EVP_MD*>, std::unique_ptr<KeySigner>> signers;
  auto& s = signers[{static_cast<int>(type), digest}];
  if (!s) s = std::make_unique<KeySigner>(testsupport::issue_cert({.cn = "Firmante EdDSA", .key_type = type}), digest);
  return *s;
}

// The signer's certificate as it lies in the CMS, and the GeneralizedTime
// of the time-stamp's TSTInfo (certificates use UTCTime before 2050).
size_t gen_time_at(const std::string& der) {
  // Matches the tag 0x18, a length between 15 and 24 and a text that begins with "20", then
  // returns the position of the year. For 18 0F followed by "20250101120000Z", which is 15
  // characters, that is two bytes after the tag. When nothing matches, the failure is recorded and
  // npos comes back, so callers test for it before editing.
  for (size_t i = 0; i + 6 < der.size(); ++i)
    if (der[i] == 0x18 && der[i + 1] >= 15 && der[i + 1] <= 24 && der.compare(i + 2, 2, "20") == 0) return i + 2;
  ADD_FAILURE() << "no GeneralizedTime in the signature";
  return std::string::npos;
}

struct Tampered {
  const char* what;
  std::string pdf;
  const char* integrity;  // what the report must say
  const char* detail_has = "";
};

// Our own outputs with the signer's certificate, the time-stamp or the
// algorithm changed: what a forged "who signed, when" looks like.
std::vector<Tampered> signer_and_time_cases(const pdf::TsaClient& tsa) {
  // The agreement test runs these same cases past the other validators, so each expected integrity
  // has to hold there too, or be listed among the explained differences.
  std::vector<Tampered> out;
  const std::string signed_pdf = sign_with(cuit_signer(), make_test_pdf());
  out.push_back({"signer's name and CUIT replaced in the embedded certificate",
                 with_contents(signed_pdf,
                               [](std::string& der) {
                                 // Only the last letter of the name changes, and the number below
                                 // keeps its count of digits, so the certificate still parses.
                                 // What breaks is the signer's link to its certificate, and the
                                 // detail must mention that.
                                 replacing("Ana Pérez Muñoz", "Ana Pérez Muñox")(der);
                                 replacing("CUIT 20123456789", "CUIT 27999999990")(der);
                               }),
                 "invalid", "certificado"});
  const std::string& cert = cuit_signer().certificate_der();
  out.push_back({"one byte of the embedded certificate's own signature flipped",
                 with_contents(signed_pdf,
                               [&](std::string& der) {
                                 size_t at = der.find(cert);
                                 ASSERT_NE(at, std::string::npos);
                                 // The certificate ends with its issuer's signature, so its last
                                 // byte belongs to that value. The name and the key stay as they
                                 // were, which shows that the embedded certificate is bound as a
                                 // whole and not only by the fields a reader sees.
                                 der[at + cert.size() - 1] ^= 0x01;
                               }),
                 "invalid", "certificado"});
  const std::string stamped = sign_with(cuit_signer(), make_test_pdf(), false, &tsa);
  out.push_back({"time-stamp's genTime moved back to 2019",
                 with_contents(stamped,
                               [](std::string& der) {
                                 // Only the four digits of the year are replaced, so the token
                                 // keeps its length and structure. The date still reads as a
                                 // proper one; the token's signature is what no longer fits.
                                 size_t at = gen_time_at(der);
                                 if (at != std::string::npos) der.replace(at, 4, "2019");
                               }),
                 "invalid", "sello de tiempo"});
  using testsupport::KeyType;
  const std::string ed25519 = sign_with(eddsa_signer(KeyType::ed25519), make_test_pdf());
  out.push_back({"Ed25519", ed25519, "ok"});
  out.push_back(
      {"Ed448",
       sign_with(eddsa_signer(KeyType::ed448), make_test_pdf(), false, nullptr, {315, 30, 565, 88}, "Sig_Ed448"),
       "ok"});
  // Two signatures by different algorithms in one file. The test below expects the stated
  // integrity of every signature in the report, so neither may spoil the other.
  out.push_back(
      {"Ed25519, co-signed with RSA afterwards", sign_more(ed25519, false, nullptr, {315, 100, 565, 158}), "ok"});
  std::string ed_changed = ed25519;
  ed_changed[11] ^= 0x01;
  out.push_back({"Ed25519, one byte changed in a signed range", ed_changed, "altered"});
  out.push_back({"Ed25519 over a SHA-256 digest (not an EdDSA pairing)",
                 sign_with(eddsa_signer(KeyType::ed25519, EVP_sha256()), make_test_pdf()), "unsupported", "algoritmo"});
  return out;
}

TEST(VerifyReport, ForgedSignerForgedTimeAndEdDsaAreReportedForWhatTheyAre) {
  TsaProcess tsa;
  pdf::TsaClient client(tsa.url());
  client.set_local_policy(true, 5099);  // the test service listens on loopback
  for (const auto& c : signer_and_time_cases(client)) {
    auto r = pdf_signature_report(c.pdf);
    ASSERT_FALSE(r["signatures"].empty()) << c.what;
    // Goes over all signatures of the case, not only the first, because the co-signed document has
    // two.
    for (const auto& s : r["signatures"]) {
      EXPECT_EQ(s["integrity"], c.integrity) << c.what << "\n" << s.dump(1);
      if (*c.detail_has) {
        EXPECT_TRUE(s["detail"].is_string() && s["detail"].get<std::string>().find(c.detail_has) != std::string::npos)
            << c.what << ": " << s["detail"];
      }
    }
  }
  // The time-stamp says which of its checks failed.
  const std::string stamped = sign_with(cuit_signer(), make_test_pdf(), false, &client);
  // The unedited signature is checked first, so the false value after the edit can be put down to
  // the edit alone.
  EXPECT_EQ(only(pdf_signature_report(stamped))["timestamp"]["signature_ok"], true);
  const std::string moved = with_contents(stamped, [](std::string& der) {
    size_t at = gen_time_at(der);
    if (at != std::string::npos) der.replace(at, 4, "2019");
  });
  // Moving the time breaks the token's own signature but not its imprint, which is a hash of the
  // document signature's value and was not touched. The report still prints the year as it reads
  // it, 2019, next to the failed check.
  const auto ts = only(pdf_signature_report(moved))["timestamp"];
  EXPECT_EQ(ts["signature_ok"], false) << ts;
  EXPECT_EQ(ts["imprint_ok"], true) << ts;
  EXPECT_EQ(ts["gen_time"].get<std::string>().substr(0, 4), "2019") << ts;
}

// `signed_pdf`'s signature with a time-stamp token made here, by `tsa`:
// a TSTInfo over the signature value, signed with `tsa`'s key (with its ESS
// signing-certificate-v2), put in as the unsigned attribute it travels in.
std::string with_own_timestamp(const std::string& signed_pdf, const testsupport::IssuedCert& tsa) {
  return with_contents(signed_pdf, [&](std::string& der) {
    // The decoded gap includes the padding, so this is all the room there is for the signature
    // once the token is in it.
    const size_t reserved = der.size();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // Parsing stops at the end of the outer DER element, so the zero padding behind it does no
    // harm.
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cms, nullptr);
    // The signer info and the signature value belong to the CMS structure and are only borrowed
    // here. They must not be freed on their own, and they are valid only until the structure is
    // released at the end.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    unsigned char md[32];
    // The imprint of a signature time-stamp is taken over the signature value and not over the
    // document, which ties the time to this one signature.
    SHA256(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)), md);
    TS_TST_INFO* info = TS_TST_INFO_new();
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, alg);  // takes a copy
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_set_msg(imprint, md, sizeof md);
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 7);
    ASN1_GENERALIZEDTIME* when = ASN1_GENERALIZEDTIME_set(nullptr, std::time(nullptr));
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    // These setters store copies, so the policy, imprint, serial number and time created above
    // still belong to this function and are freed below.
    const bool made = TS_TST_INFO_set_version(info, 1) && TS_TST_INFO_set_policy_id(info, policy) &&
                      TS_TST_INFO_set_msg_imprint(info, imprint) && TS_TST_INFO_set_serial(info, serial) &&
                      TS_TST_INFO_set_time(info, when);
    unsigned char* tst = nullptr;
    const int tst_len = i2d_TS_TST_INFO(info, &tst);
    BIO* key_bio = BIO_new_file(tsa.key_pem_path.c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    const unsigned char* c = tsa.der.data();
    X509* cert = d2i_X509(nullptr, &c, static_cast<long>(tsa.der.size()));
    BIO* content = BIO_new_mem_buf(tst, tst_len);
    // The partial flag leaves the structure open, so the content type and the signer can be set
    // before anything is signed. The final call then hashes the content and signs. Without the
    // detached flag, the token carries its TSTInfo inside.
    CMS_ContentInfo* token = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY | CMS_NOSMIMECAP);
    CMS_set1_eContentType(token, OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
    const bool signed_token =
        CMS_add1_signer(token, cert, key, EVP_sha256(), CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES) &&
        CMS_final(token, content, nullptr, CMS_BINARY) == 1;
    unsigned char* token_der = nullptr;
    const int token_len = i2d_CMS_ContentInfo(token, &token_der);
    // An unsigned attribute is not covered by the signer's signature, so a token can be added
    // after signing without breaking it.
    const bool added =
        CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token_der, token_len) == 1;
    unsigned char* whole = nullptr;
    const int whole_len = i2d_CMS_ContentInfo(cms, &whole);
    // The results are collected and checked once, without leaving the function, so the clean-up
    // below still runs after a failure.
    EXPECT_TRUE(made && signed_token && added && whole_len > 0);
    // The new DER, zero-padded to the reserved length as signing leaves it.
    der.assign(reinterpret_cast<char*>(whole), static_cast<size_t>(std::max(whole_len, 0)));
    EXPECT_LE(der.size(), reserved);
    // If the signature had outgrown its room, this would cut it, but the check above has already
    // failed the test by then. The cut also keeps the caller from writing past the gap.
    der.resize(reserved, '\0');
    // Buffers filled by the i2d functions are released with OPENSSL_free, structures with their
    // own free functions. The certificate and key can go as well, since the token took its own
    // references or is itself released.
    OPENSSL_free(whole);
    OPENSSL_free(token_der);
    OPENSSL_free(tst);
    CMS_ContentInfo_free(token);
    BIO_free(content);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(key_bio);
    ASN1_OBJECT_free(policy);
    ASN1_GENERALIZEDTIME_free(when);
    ASN1_INTEGER_free(serial);
    TS_MSG_IMPRINT_free(imprint);
    TS_TST_INFO_free(info);
    CMS_ContentInfo_free(cms);
  });
}

// A time-stamp is believed only from a certificate whose sole extended key
// usage is a critical timeStamping: the same token from any other
// certificate does not vouch for the time.
TEST(VerifyReport, ATimeStampCountsOnlyFromATimeStampingCertificate) {
  const std::vector<unsigned char> eku_time_stamping = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06,
                                                        0x01, 0x05, 0x05, 0x07, 0x03, 0x08};
  const std::vector<unsigned char> eku_also_server = {0x30, 0x14, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03,
                                                      0x08, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
  struct Case {
    const char* what;
    std::vector<testsupport::RawExtension> extensions;
    bool vouches;
  };
  // Each refused case departs from the accepted one in a single respect: not critical, a second
  // usage, or no such extension. When one fails, it is clear which condition was not applied.
  const std::vector<Case> cases = {
      {"critical timeStamping", {{"2.5.29.37", true, eku_time_stamping}}, true},
      {"timeStamping, not critical", {{"2.5.29.37", false, eku_time_stamping}}, false},
      {"timeStamping beside serverAuth", {{"2.5.29.37", true, eku_also_server}}, false},
      {"no extended key usage", {}, false},
  };
  const std::string signed_pdf = sign_more(make_test_pdf());
  for (const auto& c : cases) {
    auto tsa = testsupport::issue_cert({.cn = "Sellos de Prueba", .raw_extensions = c.extensions});
    const auto s = only(pdf_signature_report(with_own_timestamp(signed_pdf, tsa)));
    ASSERT_TRUE(s["timestamp"].is_object()) << c.what << "\n" << s.dump();
    // The token is correctly made in each case, so the imprint always matches. Only the
    // certificate decides whether it vouches for the time, and a time-stamp that does not vouch
    // makes the whole signature "invalid", not just its time.
    EXPECT_EQ(s["timestamp"]["imprint_ok"], true) << c.what;
    EXPECT_EQ(s["timestamp"]["signature_ok"], c.vouches) << c.what << "\n" << s.dump();
    EXPECT_EQ(s["integrity"], c.vouches ? "ok" : "invalid") << c.what;
    EXPECT_EQ(s["timestamp"]["tsa_cn"], "Sellos de Prueba") << c.what;
  }
}

// A file may name one signature value from any number of fields; past a
// bound the report lists them unchecked instead of hashing the file again.
TEST(VerifyReport, SignaturesPastTheBoundAreListedUnchecked) {
  const std::string base = sign_more(make_test_pdf());
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", base.data(), base.size());
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle fields = root.getKey("/AcroForm").getKey("/Fields");
  // The reference to the first field's value is reused in every extra field, so the file holds 81
  // fields and a single signature. The added update stays small although each field would call for
  // a check.
  const std::string value = fields.getArrayItem(0).getKey("/V").unparse();
  std::string list = fields.getArrayItem(0).unparse();
  std::map<int, std::string> objects;
  const int n = static_cast<int>(next_object(base));
  for (int i = 0; i < 80; ++i) {
    objects[n + i] = "<< /FT /Sig /T (Extra" + std::to_string(i) + ") /V " + value + " >>";
    list += " " + std::to_string(n + i) + " 0 R";
  }
  std::string catalogue = "<<";
  for (auto& [k, v] : root.getDictAsMap())
    if (k != "/AcroForm") catalogue += " " + k + " " + v.unparse();
  // The form dictionary is written anew with the full list, the original field first, and takes
  // the old one's place in the catalogue. The old key is skipped in the loop above so that it does
  // not appear twice.
  catalogue += " /AcroForm << /Fields [" + list + "] /SigFlags 3 >> >>";
  objects[root.getObjGen().getObj()] = catalogue;
  auto r = pdf_signature_report(append_update(base, objects));
  ASSERT_EQ(r["signatures"].size(), 81u);
  size_t ok = 0, unchecked = 0;
  for (const auto& sig : r["signatures"]) {
    if (sig["integrity"] == "ok") ++ok;
    if (sig["detail"] == "El documento tiene demasiadas firmas: esta no se comprobó.") ++unchecked;
  }
  // Of the 81 fields, the original and 80 extras, 64 are checked and the other 17 only listed.
  // Both counts are exact, so moving the bound means changing them together.
  EXPECT_EQ(ok, 64u);
  EXPECT_EQ(unchecked, 17u);
  // The last entry is one of those not checked. It must read "invalid", so that a signature nobody
  // verified can never pass for a good one.
  EXPECT_EQ(r["signatures"][80]["integrity"], "invalid");
}

TEST(VerifyReport, EncryptedAndUnreadableFilesAreRefused) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("plain.pdf"), sign_more(make_test_pdf()));
  testsupport::run_checked({"qpdf", "--encrypt", "secret", "owner", "256", "--", tmp.file("plain.pdf"),
                            tmp.file("user-pw.pdf")},
                           "encrypt");
  // With an empty user password many readers open the file without asking, but it is still
  // encrypted. It must be refused with the same reason and sentence as the one that needs a
  // password.
  testsupport::run_checked({"qpdf", "--encrypt", "", "owner", "256", "--", tmp.file("plain.pdf"),
                            tmp.file("empty-pw.pdf")},
                           "encrypt");
  struct Case {
    const char* what;
    std::string pdf;
    Reason reason;
    const char* sentence;
  };
  const char* protected_sentence = "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.";
  const char* unreadable_sentence = "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.";
  std::vector<Case> cases = {
      {"user password", testsupport::read_file(tmp.file("user-pw.pdf")), Reason::pdf_encrypted, protected_sentence},
      {"empty user password", testsupport::read_file(tmp.file("empty-pw.pdf")), Reason::pdf_encrypted,
       protected_sentence},
      {"not a PDF", "hola, esto no es un PDF", Reason::pdf_damaged, unreadable_sentence},
      {"empty", "", Reason::pdf_damaged, unreadable_sentence},
  };
  for (auto& c : cases) {
    // Reaching the line after the call means that nothing was thrown, which is the failure. The
    // reason and the user's sentence are both compared in full, so a change of wording has to be
    // made here too.
    try {
      pdf_signature_report(c.pdf);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const VerifyRefused& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.what;
      EXPECT_STREQ(e.what(), c.sentence) << c.what;
    }
  }
}

// A cross-reference stream of 10^7 entries in a file of about 100 KiB, all
// but a few into an object stream of one object: refused as damaged by the
// layer (signing and the report alike) before anything is allocated per
// entry. Files that back their entries still open.
TEST(VerifyReport, CrossReferenceEntriesTheFileCannotBackAreRefusedAsDamaged) {
  const std::string bomb = make_xref_bomb(10'000'000);
  EXPECT_LT(bomb.size(), 200u * 1024);
  // The peak memory of the process is read before and after. A peak counts memory that has been
  // freed again, so a large allocation cannot hide by being released before the second reading.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // Opening to update and opening to read are tried separately, since the refusal must hold for
  // both. The message has to mention the xref, so a refusal for some other cause does not pass.
  for (auto purpose : {pdf::Document::Purpose::update, pdf::Document::Purpose::read}) {
    try {
      pdf::Document::open(bomb, {}, purpose);
      ADD_FAILURE() << "opened";
    } catch (const pdf::PdfError& e) {
      EXPECT_NE(std::string(e.what()).find("xref"), std::string::npos) << e.what();
    }
  }
  try {
    pdf_signature_report(bomb);
    ADD_FAILURE() << "reported";
  } catch (const VerifyRefused& e) {
    EXPECT_EQ(e.reason(), Reason::pdf_damaged);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // On Linux the figure is in KiB, so the bound is 64 MiB. Storing just 8 bytes for each of the
  // ten million entries would take about 76 MiB and exceed it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L * 1024) << "KiB more at the peak";
  // Entries past the budget of the file's size, though each points into an
  // object stream that could hold it, and a stream whose /N is smaller than
  // the index an entry names: both refused; a few thousand entries into one
  // stream of one object too.
  EXPECT_THROW(pdf::Document::open(make_xref_bomb(pdf::xref_entry_budget(200 * 1024) + 1)), pdf::PdfError);
  EXPECT_THROW(pdf::Document::open(make_xref_bomb(5000)), pdf::PdfError);
  // What signing writes, with xref streams and object streams, still opens.
  const std::string signed_pdf = sign_more(sign_more(make_test_pdf(3, true)), false, nullptr, {315, 100, 565, 158});
  EXPECT_EQ(pdf_signature_report(signed_pdf)["signatures"].size(), 2u);
}

// The report opens its documents through the PDF layer: with the layer's
// documents all taken, a report waits for a turn like a signing does.
TEST(VerifyReport, ReportWaitsForATurnAmongTheOpenDocuments) {
  const std::string signed_pdf = sign_more(make_test_pdf());
  std::vector<std::unique_ptr<pdf::Document>> held;
  std::promise<void> all_held, release;
  // The thread takes every place, reports that it has done so, and keeps the documents until told
  // to let go. The two promises fix the order, so the report cannot start while a place is still
  // free.
  std::thread holder([&] {
    for (int i = 0; i < pdf::MAX_OPEN_DOCUMENTS; ++i) held.push_back(pdf::Document::open(signed_pdf));
    all_held.set_value();
    release.get_future().wait();
    held.clear();
  });
  all_held.get_future().wait();
  auto report = std::async(std::launch::async, [&] { return pdf_signature_report(signed_pdf); });
  // Waits until the report is seen queueing. The second condition ends the loop if the report
  // finishes without queueing; the check below then fails, where otherwise the loop would never
  // end.
  while (pdf::testing::documents_waiting() == 0 &&
         report.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout)
    std::this_thread::yield();
  EXPECT_EQ(report.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The release has to come before the join. The holder thread is blocked on it, and joining first
  // would leave both threads waiting for each other.
  release.set_value();
  holder.join();
  EXPECT_EQ(report.get()["signatures"][0]["integrity"], "ok");
  EXPECT_EQ(pdf::testing::documents_open(), 0);
}

TEST(VerifyReport, RevisionCountSkipsTheLinearisedFirstPageTrailer) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("in.pdf"), make_test_pdf(3));
  testsupport::run_checked({"qpdf", "--linearize", tmp.file("in.pdf"), tmp.file("lin.pdf")}, "linearize");
  const std::string lin = testsupport::read_file(tmp.file("lin.pdf"));
  // A linearised file has two cross-reference sections although it was written in one go. Counting
  // sections would give one update too many, so the expected count is 0 here and 1 after signing.
  EXPECT_EQ(pdfsign::incremental_update_count(lin), 0);
  EXPECT_EQ(pdfsign::incremental_update_count(sign_more(lin)), 1);
}

// ---- agreement with pdfsig and openssl cms -verify --------------------------------

struct PdfsigSignature {
  std::string field;
  bool valid = false;
  // Stays empty when pdfsig prints neither sentence about coverage, in which case the coverage is
  // not compared.
  std::optional<bool> total;
  std::string validation;
};

// Works from the printed text alone and ignores the exit code. If pdfsig finds no signature the
// list is empty, and the agreement test then sees that the field is not listed.
std::vector<PdfsigSignature> run_pdfsig(const std::string& path) {
  auto r = testsupport::run_command({"pdfsig", path});
  std::vector<PdfsigSignature> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // A heading line opens a new record and the lines after it fill that record. Whatever comes
    // before the first heading is skipped, as there is no record yet to write to.
    if (line.rfind("Signature #", 0) == 0) out.emplace_back();
    if (out.empty()) continue;
    auto value = [&](const char* key) -> std::optional<std::string> {
      size_t at = line.find(key);
      if (at == std::string::npos) return std::nullopt;
      return line.substr(at + std::strlen(key));
    };
    if (auto v = value("- Signature Field Name: ")) out.back().field = *v;
    if (auto v = value("- Signature Validation: ")) {
      out.back().validation = *v;
      out.back().valid = *v == "Signature is Valid.";
    }
    if (line.find("- Total document signed") != std::string::npos) out.back().total = true;
    if (line.find("- Not total document signed") != std::string::npos) out.back().total = false;
  }
  return out;
}

// openssl cms -verify of the /Contents between the ranges over the ranges.
std::optional<bool> openssl_verdict(const std::string& pdf, const ordered_json& sig, testsupport::TempDir& tmp) {
  // Without an array of ranges there is nothing to cut out, so no verdict is given, which is not
  // the same as a failed one.
  if (!sig["byte_range"].is_array()) return std::nullopt;
  auto br = sig["byte_range"];
  const size_t a = br[0], b = br[1], c = br[2], d = br[3];
  std::string hex = pdf.substr(a + b, c - (a + b));
  std::string der;
  for (size_t i = 1; i + 1 < hex.size(); i += 2) {
    // Stops at the first pair that is not made of two hexadecimal digits. Files from the corpus
    // may hold anything between the ranges, and converting such text to a number would throw.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      break;
    der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  testsupport::write_file(tmp.file("content"), pdf.substr(a, b) + pdf.substr(c, d));
  testsupport::write_file(tmp.file("sig.der"), der);
  // The noverify option leaves out the check of the certificate chain, so the exit code speaks
  // only of the signature. This matches the report, which does not check trust either. The last
  // two arguments are the output option and its value; the content option goes in before them.
  std::vector<std::string> argv = {"openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                                   tmp.file("sig.der"), "-out", "/dev/null"};
  // A document time-stamp carries its content (the TSTInfo); openssl checks
  // the token's signature over it, the report also its imprint of the ranges.
  if (sig["sub_filter"] != "ETSI.RFC3161") argv.insert(argv.end() - 2, {"-content", tmp.file("content")});
  auto r = testsupport::run_command(argv);
  return r.exit_code == 0;
}

// pyHanko's verdicts (tests/pdfsign/pyhanko_verdicts.py) on the files, by
// "path : field"; empty when its sources are absent.
struct PyhankoVerdict {
  std::optional<bool> ok;  // intact, valid and its time-stamp valid; nullopt when it refused to say
  std::string coverage;    // "ENTIRE_FILE", "ENTIRE_REVISION", ...
  std::string text;
};

std::map<std::string, PyhankoVerdict> run_pyhanko(const std::vector<std::string>& paths) {
  std::map<std::string, PyhankoVerdict> out;
  const std::string sources = std::string(QUELVAR_PDF_CORPUS) + "/../validators/pyhanko";
  // An empty map means there was nothing to compare with. The agreement test then falls back on
  // pdfsig and openssl and also skips the search for outdated explanations.
  if (!std::filesystem::is_directory(sources) || paths.empty()) return out;
  std::vector<std::string> argv = {"env", "PYTHONPATH=" + sources, "/usr/bin/python3",
                                   std::string(QUELVAR_PYHANKO_VERDICTS)};
  argv.insert(argv.end(), paths.begin(), paths.end());
  auto r = testsupport::run_command(argv);
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // The script's output may contain other lines, so only those that start like a JSON object are
    // parsed. A line that does not parse, or has no field name, is skipped without an exception.
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j["field"].is_string()) continue;
    PyhankoVerdict v;
    if (j.contains("error")) {
      const std::string error = j["error"];
      v.text = error.substr(0, 90);
      // Its refusals of the signature itself are verdicts; those of the
      // file or of the kind of signature are not.
      const bool verdict =
          (error.rfind("SignatureValidationError", 0) == 0 && error.find("must be /Sig") == std::string::npos) ||
          error.rfind("DisallowedAlgorithmError", 0) == 0;
      // For other errors the verdict stays empty but the text is kept, so the table shows what was
      // said while the comparison turns to the other tools.
      if (verdict) v.ok = false;
    } else {
      // A signature without a time-stamp has no value under timestamp_ok. Comparing against false
      // lets that pass and counts only a time-stamp that actually failed.
      v.ok = j["intact"] == true && j["valid"] == true && j["timestamp_ok"] != false;
      v.coverage = j["coverage"].is_string() ? j["coverage"].get<std::string>() : "";
      v.text = std::string(*v.ok ? "valid" : "not valid") +
               (j["timestamp_ok"].is_boolean() ? (j["timestamp_ok"] == true ? ", ts valid" : ", ts not valid") : "");
    }
    out[j["file"].get<std::string>() + " : " + j["field"].get<std::string>()] = v;
  }
  return out;
}

// Disagreements that are understood, by "file : field". Each says which side
// is right and why; an entry that no longer disagrees fails the test too, so
// the list stays true. The reference is pyHanko where it gives a verdict,
// pdfsig and openssl cms where it does not.
const char* const UNSIGNED_BYTES =
    "the validators verify the CMS over whatever ranges the /ByteRange names and call it valid; the report says "
    "invalid because the ranges leave more unsigned than the signature value, bytes a reader would see without "
    "anything vouching for them; the stricter verdict is the safe one";
const char* const DOCUMENT_TIMESTAMP =
    "a document time-stamp (ETSI.RFC3161): pdfsig 22.12 does not check those (\"Signature has not yet been "
    "verified.\"), pyHanko's signature validation refuses them as not /Sig; openssl verifies the token and the "
    "report also its imprint over the ranges, both ok";
// The key is the input's label and the field name, not the temporary path, so it stays the same
// from run to run. The value is printed in the table as the explanation.
const std::map<std::string, std::string> EXPLAINED = {
    {"own: Ed448 : Sig_Ed448",
     "the ESS signing-certificate-v2 hash of an Ed448 signer is SHAKE256, whose length RFC 5035 does not fix: "
     "OpenSSL writes and checks 256 bits, pyHanko expects 512; the report agrees with pyHanko on the corpus's "
     "Ed448 file, and pdfsig 22.12 and OpenSSL 3.0's CMS verify no EdDSA at all"},
    {"pyhanko/coverage-anomalies/one-byterange.pdf : Sig1", UNSIGNED_BYTES},
    {"pyhanko/coverage-anomalies/tail-uncovered.pdf : Sig1",
     "the range stops inside its own revision (pyHanko: coverage CONTIGUOUS_BLOCK_FROM_START, modification "
     "OTHER): the revision's own trailer is unsigned, which the report says as invalid, as for the other "
     "ByteRange anomalies"},
    {"pyhanko/coverage-anomalies/signature-gap-too-big.pdf : Sig1", UNSIGNED_BYTES},
    {"pyhanko/coverage-anomalies/weird-byterange.pdf : Sig1", UNSIGNED_BYTES},
    {"pyhanko/pades-lta-dss-indirect-arrs-test.pdf : Timestamp-977301ad-bec9-4cae-a0cd-f6a674c6e465",
     DOCUMENT_TIMESTAMP},
    {"pyhanko/pades-lta-dss-indirect-arrs-test-2.pdf : Timestamp-977301ad-bec9-4cae-a0cd-f6a674c6e465",
     DOCUMENT_TIMESTAMP},
};

struct AgreementInput {
  std::string label;
  std::string bytes;
  const char* expected = nullptr;          // our own tampered copies: the integrity every signature must get
  const char* expected_changes = nullptr;  // and what the first one's later revisions changed
};

TEST(VerifyAgreement, CorpusAndOwnOutputsAgreeWithPyhankoPdfsigAndOpenssl) {
  std::vector<AgreementInput> inputs;
  const std::filesystem::path corpus = QUELVAR_PDF_CORPUS;
  if (std::filesystem::is_directory(corpus)) {
    std::vector<std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(corpus))
      if (e.path().extension() == ".pdf") files.push_back(e.path().lexically_relative(corpus).string());
    // The order of a directory walk is unspecified. Sorting gives the rows and the numbered input
    // files the same order on each run.
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      std::string bytes = testsupport::read_file((corpus / f).string());
      // Files without this text in their raw bytes have no signature to compare and are left out.
      if (bytes.find("/ByteRange") != std::string::npos) inputs.push_back({f, bytes});
    }
  }
  // Our own outputs and tampered copies of them.
  TsaProcess tsa;
  pdf::TsaClient client(tsa.url());
  client.set_local_policy(true, 5099);  // the test service listens on loopback
  const std::string one = sign_more(make_test_pdf());
  const std::string two = sign_more(sign_more(make_test_pdf(1, true), false, &client), false, nullptr,
                                    {315, 100, 565, 158});
  inputs.push_back({"own: one signature", one, "ok"});
  inputs.push_back({"own: two signatures, xref streams, time-stamp", two, "ok"});
  inputs.push_back({"own: certified", sign_more(make_test_pdf(), true), "ok"});
  std::string tampered = one;
  tampered[11] ^= 0x01;
  inputs.push_back({"own: one byte changed in a signed range", tampered, "altered"});
  const long long n = next_object(one);
  auto [page_num, page_dict] = page_with(one, "/Contents", std::to_string(n) + " 0 R");
  inputs.push_back({"own: page content changed by a later update",
                    append_update(one, {{page_num, page_dict},
                                        {int(n), "<< /Length 22 >>\nstream\nBT /F1 40 Tf (X) Tj ET\nendstream"}}),
                    "ok"});
  for (auto& c : signer_and_time_cases(client)) inputs.push_back({std::string("own: ") + c.what, c.pdf, c.integrity});
  for (bool certified : {false, true})
    for (auto& c : later_changes_to_a_signature(certified))
      inputs.push_back(
          {std::string("own: ") + (certified ? "certified, " : "") + c.what, c.pdf, "ok", c.changes_after});

  testsupport::TempDir tmp;
  std::vector<std::string> paths;
  // Our own inputs stay beside the table, to look at (and as fuzzing seeds).
  const std::string own_dir = output_dir() + "/verify-inputs";
  std::filesystem::create_directories(own_dir);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The paths run parallel to the inputs by index. Numbered names avoid the spaces, commas and
    // slashes of the labels.
    paths.push_back(tmp.file("input-" + std::to_string(i) + ".pdf"));
    testsupport::write_file(paths.back(), inputs[i].bytes);
    // Only labels that begin with "own: " are kept, and the five characters of that prefix are cut
    // off. Other characters that are not letters or digits become hyphens, so "one signature" is
    // saved as one-signature.pdf. Two labels that end up alike would overwrite each other.
    if (inputs[i].label.rfind("own: ", 0) == 0) {
      std::string name = inputs[i].label.substr(5);
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
      testsupport::write_file(own_dir + "/" + name + ".pdf", inputs[i].bytes);
    }
  }
  const auto pyhanko = run_pyhanko(paths);
  std::ostringstream table;
  table << "| File | Field | integrity | expected | pyHanko | pdfsig | openssl cms | coverage | pdfsig coverage | "
           "agrees |\n"
        << "|---|---|---|---|---|---|---|---|---|---|\n";
  std::set<std::string> disagreeing;
  size_t compared = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& [label, bytes, expected, expected_changes] = inputs[i];
    // The expected change describes what followed the first signature, so it is compared for that
    // one only. Later signatures in the same file have other revisions after them.
    bool first = true;
    const std::string& path = paths[i];
    ordered_json report;
    try {
      report = pdf_signature_report(bytes);
    } catch (const VerifyRefused& e) {
      // A refusal gets a row in the table but is not counted as compared and does not fail the
      // test.
      table << "| " << label << " | | refused: " << e.what() << " | | | | | | | |\n";
      continue;
    }
    auto theirs = run_pdfsig(path);
    for (const auto& s : report["signatures"]) {
      const std::string field = s["field"];
      const PdfsigSignature* p = nullptr;
      for (auto& t : theirs)
        if (t.field == field) p = &t;
      const bool ours_ok = s["integrity"] == "ok";
      const auto ssl = openssl_verdict(bytes, s, tmp);
      const bool whole = s["coverage"] == "whole";
      auto ph = pyhanko.find(path + " : " + field);
      // pyHanko serves as the reference only when it gave a verdict. An entry without one still
      // appears in the table, and the other tools decide instead.
      const PyhankoVerdict* reference = ph != pyhanko.end() && ph->second.ok ? &ph->second : nullptr;
      std::string why;
      const bool check_changes = expected_changes && first;
      first = false;
      // The first condition that applies decides. Our own expectations come first, then the
      // reference's integrity and coverage. The branch that sets an empty reason ends the chain
      // when the reference agrees, so pdfsig and openssl are consulted only when there is no
      // reference.
      if (expected && s["integrity"] != expected) why = "expected " + std::string(expected);
      else if (check_changes && s["changes_after"] != expected_changes)
        why = "expected " + std::string(expected_changes);
      else if (reference && *reference->ok != ours_ok) why = "integrity vs pyHanko";
      else if (reference && !reference->coverage.empty() && (reference->coverage == "ENTIRE_FILE") != whole)
        why = "coverage vs pyHanko";
      else if (reference) why = "";
      else if (!p) why = "pdfsig does not list the field";
      else if (p->valid != ours_ok) why = "integrity vs pdfsig";
      else if (ssl && *ssl != ours_ok) why = "integrity vs openssl";
      else if (p->total && *p->total != whole) why = "coverage vs pdfsig";
      const std::string key = label + " : " + field;
      if (!why.empty()) disagreeing.insert(key);
      ++compared;
      table << "| " << label << " | " << field << " | " << s["integrity"].get<std::string>() << " | "
            << (expected ? expected : "") << (check_changes ? std::string(", ") + expected_changes : "") << " | "
            << (ph != pyhanko.end() ? ph->second.text : "-") << " | " << (p ? p->validation : "-") << " | "
            << (ssl ? (*ssl ? "ok" : "fails") : "-") << " | "
            << (s["coverage"].is_string() ? s["coverage"].get<std::string>() : "-")
            << (s["changes_after"].is_string() ? " (" + s["changes_after"].get<std::string>() + ")" : "") << " | "
            << (p && p->total ? (*p->total ? "total" : "not total") : "-") << " | "
            << (why.empty()            ? "yes"
                : EXPLAINED.count(key) ? "explained: " + EXPLAINED.at(key)
                                       : "NO: " + why)
            << " |\n";
    }
  }
  // Written before the checks below, so the table is there to read when one of them fails.
  std::ofstream(output_dir() + "/verify-agreement.md") << table.str();
  // Guards against a run that compares nothing and therefore passes. Our own outputs alone exceed
  // this number, so it holds without the corpus.
  EXPECT_GT(compared, 5u);
  for (auto& key : disagreeing) EXPECT_TRUE(EXPLAINED.count(key)) << "unexplained disagreement: " << key;
  // Most explanations concern corpus files and differences with pyHanko, so an unused one can be
  // told apart from an untested one only when both are present.
  if (std::filesystem::is_directory(corpus) && !pyhanko.empty()) {
    for (auto& [key, why] : EXPLAINED) EXPECT_TRUE(disagreeing.count(key)) << "no longer disagrees: " << key;
  }
  std::cout << table.str();
}

}  // namespace
}  // namespace quelvar::pdftest
