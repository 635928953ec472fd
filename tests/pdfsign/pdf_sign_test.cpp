// The PDF-signing layer end to end: every output is checked by pdfsig,
// qpdf --check and openssl, and by reading the catalogue back with qpdf.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <limits>
#include <thread>

#include "helper/token/messages.hpp"
#include "pdf_support.hpp"
#include "support/pdf_objects.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace quelvar::pdftest {
namespace {

using pdf::Document;
using pdf::PdfError;
using testsupport::run_command;

// The directory is created on each call through output_dir(), so a test can write here at once. A
// reused name replaces the earlier file.
std::string out_file(const std::string& name) { return output_dir() + "/" + name; }

// Appends a classic xref table and trailer to numbered objects "1 0 obj"...
std::string with_xref(const std::string& objects, const std::string& trailer_extra = "") {
  // The objects must be numbered from 1 without gaps, since the search below stops at the first
  // missing number and leaves out whatever comes after it. The text must also end in a newline,
  // because the xref keyword is appended directly to it.
  std::string pdf = objects;
  std::vector<size_t> offsets;
  for (int i = 1;; ++i) {
    // The leading newline keeps "1 0 obj" from matching inside "11 0 obj". It also means that an
    // object on the very first byte is not found, so the text has to start with a header line. The
    // stored offset is one further on, at the digit itself.
    size_t at = pdf.find("\n" + std::to_string(i) + " 0 obj");
    if (at == std::string::npos) break;
    offsets.push_back(at + 1);
  }
  const size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so both the section count and /Size are one more than
  // the number of objects: four objects give "0 5" and /Size 5.
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f\r\n";
  char line[32];
  for (size_t o : offsets) {
    // Classic xref entries are exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter and a two-byte line end. Readers compute an entry's position from that width, so the
    // format must not change.
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R" + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A signer whose value is far bigger than any RSA signature.
class OversizedSigner : public pdf::Signer {
 public:
  const std::string& certificate_der() const override { return der_; }
  // 20000 bytes is far above the 512 bytes of an RSA-4096 signature. The certificate is the
  // ordinary test one, so the length of this value is what the signing has to object to.
  std::string sign(std::string_view) override { return std::string(20000, 'x'); }

 private:
  // A member rather than a temporary, because certificate_der() returns a reference.
  std::string der_{test_cert().der.begin(), test_cert().der.end()};
};

// Both xref forms go through the same steps: sign the second page (indexes start at 0), check the
// result, then open that result and sign it again.
TEST(PdfSign, SignsClassicAndXrefStreamFilesAsOneIncrementalRevision) {
  struct Case {
    const char* name;
    bool xref_stream;
    const char* section_marker;
  };
  // The marker is searched for in the update alone, so it shows that the appended section has the
  // same form as the input's own: a table after a table, a stream after a stream.
  for (const Case& c : {Case{"classic", false, "\nxref\n"}, Case{"xrefstream", true, "/Type /XRef"}}) {
    SCOPED_TRACE(c.name);
    const std::string input = make_test_pdf(2, c.xref_stream);
    auto doc = Document::open(input);
    EXPECT_EQ(doc->declared_page_count(), 2);
    EXPECT_EQ(doc->signature_field_count(), 0u);
    auto signed_pdf = sign_simple(*doc, nullptr, 1);
    const std::string bytes = signed_pdf.bytes();
    ASSERT_EQ(bytes.compare(0, input.size(), input), 0) << "original bytes changed";
    // The result refers to the caller's buffer instead of owning a copy. The input string must
    // therefore stay alive and unchanged for as long as the document or the result is used, which
    // is why these tests keep their bytes in named variables.
    EXPECT_EQ(signed_pdf.original.data(), input.data()) << "the original was copied";
    EXPECT_NE(signed_pdf.update.find(c.section_marker), std::string::npos);
    EXPECT_NE(signed_pdf.update.find("/Prev "), std::string::npos);
    EXPECT_EQ(validate_signed(out_file(std::string("plain-") + c.name + ".pdf"), bytes, 1), "");
    auto sigs = find_signatures(bytes);
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(sigs[0].reason, "Firma digital");
    EXPECT_EQ(sigs[0].location, "Argentina");
    EXPECT_TRUE(sigs[0].timestamp_token.empty());
    // Signed again: both signatures stay valid, the field count grows.
    auto again = Document::open(bytes);
    EXPECT_EQ(again->signature_field_count(), 1u);
    auto twice = sign_simple(*again);
    const std::string bytes2 = twice.bytes();
    // With two signatures only the newer one can cover the whole file. The older one covers its
    // own revision and must still verify, which holds only if the second signing appended without
    // touching earlier bytes.
    EXPECT_EQ(validate_signed(out_file(std::string("twice-") + c.name + ".pdf"), bytes2, 2), "");
    EXPECT_EQ(Document::open(bytes2)->signature_field_count(), 2u);
  }
}

TEST(PdfSign, AFileWhoseXrefWasRebuiltGetsACompleteSection) {
  // startxref points into the middle of the file: qpdf rebuilds the xref,
  // and the update must not chain to the broken section.
  std::string input = make_test_pdf(2);
  // The last startxref is the one readers follow. Adding 10 skips the nine letters and the
  // newline, so at and end enclose just the digits.
  const size_t at = input.rfind("startxref\n") + 10;
  const size_t end = input.find('\n', at);
  // An offset of 1003 becomes 996, which is one digit shorter. That does no harm, since the number
  // stands after everything the table's offsets refer to.
  input.replace(at, end - at, std::to_string(std::stoll(input.substr(at, end - at)) - 7));
  auto doc = Document::open(input);
  auto out = sign_simple(*doc, nullptr, 1);
  EXPECT_EQ(out.update.find("/Prev"), std::string::npos);
  // A complete section lists every object from 0 on, because without /Prev a reader has no older
  // section in which to look up the unchanged objects.
  EXPECT_NE(out.update.find("xref\n0 "), std::string::npos) << "the section does not start at object 0";
  EXPECT_EQ(validate_signed(out_file("rebuilt.pdf"), out.bytes(), 1), "");
  // And the result signs again as an ordinary file.
  const std::string bytes = out.bytes();
  // The Document is a temporary that is gone after this statement. The result is still read on the
  // next lines, which works because its original part points into bytes.
  auto again = sign_simple(*Document::open(bytes));
  EXPECT_NE(again.update.find("/Prev"), std::string::npos);
  EXPECT_EQ(validate_signed(out_file("rebuilt-twice.pdf"), again.bytes(), 2), "");
}

TEST(PdfSign, SigningTheSameDocumentTwiceGivesTwoCompleteRevisions) {
  // The engine signs again without stamp settings after a refused stamp: the
  // first attempt must leave nothing behind.
  const std::string input = make_test_pdf(1);
  auto doc = Document::open(input);
  pdf::StampStyle bad;
  bad.font_size = 0;
  // The refusal comes from the stamp settings alone: the same document signs twice below when no
  // style is passed.
  EXPECT_THROW(sign_simple(*doc, &bad), pdf::StampRejected);
  // Both results start from the same input. Each is expected to hold exactly one signature, so b
  // must not contain anything that the signing of a added.
  auto a = sign_simple(*doc);
  auto b = sign_simple(*doc);
  EXPECT_EQ(validate_signed(out_file("repeat-a.pdf"), a.bytes(), 1), "");
  EXPECT_EQ(validate_signed(out_file("repeat-b.pdf"), b.bytes(), 1), "");
}

TEST(PdfSign, CertificationForbidsLaterSignatures) {
  const std::string input = make_test_pdf(1);
  auto doc = Document::open(input);
  // The last argument asks for a certification signature; sign_simple passes it on in the
  // metadata.
  auto certified = sign_simple(*doc, nullptr, 0, {315, 30, 565, 88}, true);
  const std::string bytes = certified.bytes();
  EXPECT_EQ(validate_signed(out_file("certified.pdf"), bytes, 1), "");
  auto sigs = find_signatures(bytes);
  ASSERT_EQ(sigs.size(), 1u);
  // Level 1 permits no changes at all, so even another signature would break the certification.
  // That is why opening the result again must fail.
  EXPECT_EQ(sigs[0].docmdp_p, 1);
  // The permission entry in the catalogue has to point to the same signature object as the field,
  // not to an equal copy.
  EXPECT_TRUE(sigs[0].catalogue_perms);
  // A try block instead of EXPECT_THROW, because the wording is checked too: it must say what is
  // forbidden and name the PDF entry responsible.
  try {
    Document::open(bytes);
    FAIL() << "a document certified against changes was opened for signing";
  } catch (const PdfError& e) {
    EXPECT_NE(std::string(e.what()).find("forbids all changes"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("DocMDP"), std::string::npos) << e.what();
  }
}

TEST(PdfSign, ASecondCertificationIsRefusedAndOversizedSignaturesFailClearly) {
  // Certified with /P 2 (form filling and signing allowed): a signature may
  // be added, a second certification may not.
  const std::string input = with_xref(
      "%PDF-1.7\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Perms << /DocMDP 4 0 R >> >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>\nendobj\n"
      "4 0 obj\n<< /Type /Sig /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams "
      "<< /Type /TransformParams /V /1.2 /P 2 >> >>] >>\nendobj\n");
  auto doc = Document::open(input);
  // Opening succeeds and the refusal is only reported, so that the caller can still add an
  // ordinary signature to the same document.
  ASSERT_TRUE(doc->certification_refusal().has_value());
  EXPECT_THROW(sign_simple(*doc, nullptr, 0, {315, 30, 565, 88}, true), PdfError);
  // One signature is expected although object 4 is also of type /Sig: it is named only in /Perms,
  // not in a form field, and has no signed contents.
  EXPECT_EQ(validate_signed(out_file("after-p2.pdf"), sign_simple(*doc).bytes(), 1), "");

  OversizedSigner big;
  pdf::SignedPdf out;
  try {
    pdf::sign_document(*doc, {"Sig_big", "", "", false}, big, nullptr, nullptr, {"Sig_big", 0, {0, 0, 9, 9}}, out);
    FAIL() << "an oversized signature was accepted";
  } catch (const PdfError& e) {
    EXPECT_NE(std::string(e.what()).find("does not fit"), std::string::npos) << e.what();
  }
  // A failed signing leaves the output empty, so a caller cannot mistake a half-built update for a
  // result.
  EXPECT_TRUE(out.update.empty());
}

TEST(PdfSign, RefusesUnreadableAndEncryptedFiles) {
  testsupport::TempDir tmp;
  const std::string plain = make_test_pdf(1);
  testsupport::write_file(tmp.file("plain.pdf"), plain);
  testsupport::run_checked({"qpdf", "--encrypt", "secret", "owner", "256", "--", tmp.file("plain.pdf"),
                            tmp.file("user-pw.pdf")}, "encrypt");
  // With an empty user password, viewers open the file without asking. It is encrypted all the
  // same and must be refused like the first one.
  testsupport::run_checked({"qpdf", "--encrypt", "", "owner", "256", "--", tmp.file("plain.pdf"),
                            tmp.file("empty-pw.pdf")}, "encrypt");
  struct Case {
    const char* name;
    std::string bytes;
    // Every word listed must occur in the message, so each kind of bad input is told apart by its
    // text and not just by the exception type.
    std::vector<const char*> words;
  };
  const std::vector<Case> cases = {
      {"user password", testsupport::read_file(tmp.file("user-pw.pdf")), {"PDF", "encrypted", "password"}},
      {"empty user password", testsupport::read_file(tmp.file("empty-pw.pdf")), {"PDF", "encrypted", "password"}},
      {"empty file", "", {"not a PDF", "xref"}},
      {"text file", "hello, this is not a document\n", {"not a PDF", "startxref", "PDF header"}},
      {"truncated header", "%PDF-1.7\n1 0 obj\n<<", {"not a PDF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Document::open(c.bytes);
      ADD_FAILURE() << "opened";
    } catch (const PdfError& e) {
      for (const char* w : c.words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
      // Read by the message rules as a document problem, not a network one.
      EXPECT_FALSE(token::_looks_like_network_or_tsa(token::lowered(e.what()))) << e.what();
    }
  }
}

TEST(PdfSign, BadPagesAndRectanglesAreRefused) {
  const std::string input = make_test_pdf(2);
  auto doc = Document::open(input);
  // Two pages have the indexes 0 and 1, so 2 is the first one past the end and -1 the first one
  // below the start. These are errors of the request and raise PdfError, while bad stamp settings
  // further down raise StampRejected.
  EXPECT_THROW(sign_simple(*doc, nullptr, 2), PdfError);
  EXPECT_THROW(sign_simple(*doc, nullptr, -1), PdfError);
  EXPECT_THROW(doc->page_box(5), PdfError);
  // Every ordered comparison with NaN is false, so a test such as "width <= 0" lets it through.
  // Infinity passes such a test as well, hence a case for each.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  pdf::StampStyle ok;
  ok.text = "x";
  struct Case {
    const char* name;
    pdf::StampStyle style;
    pdf::Rect rect;
  };
  // Each style starts as a copy of the valid one and differs in a single setting, so a refusal can
  // be put down to that setting.
  pdf::StampStyle zero_font = ok, bad_opacity = ok, bad_border = ok;
  zero_font.font_size = 0;
  bad_opacity.background_opacity = nan;
  bad_border.border_width = -1;
  // The empty box runs from x 10 to x 10: its height is 40 but its width is 0, which is enough to
  // leave no room for a stamp.
  for (const Case& c : {Case{"font size 0", zero_font, {0, 0, 100, 50}}, Case{"NaN rectangle", ok, {nan, 0, 100, 50}},
                        Case{"infinite rectangle", ok, {0, 0, inf, 50}}, Case{"empty box", ok, {10, 10, 10, 50}},
                        Case{"opacity NaN", bad_opacity, {0, 0, 100, 50}},
                        Case{"negative border", bad_border, {0, 0, 100, 50}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(sign_simple(*doc, &c.style, 0, c.rect), pdf::StampRejected);
  }
  // Without stamp settings an empty box is an invisible signature.
  auto invisible = sign_simple(*doc, nullptr, 0, {0, 0, 0, 0});
  EXPECT_EQ(validate_signed(out_file("invisible.pdf"), invisible.bytes(), 1), "");
}

TEST(PdfSign, ReasonAndLocationKeepTheirAccents) {
  const std::string input = make_test_pdf(1);
  auto doc = Document::open(input);
  KeySigner signer(test_cert());
  // The euro sign is outside Latin-1 while the accented letters are inside it, so an encoding that
  // stops at Latin-1 would lose a character here.
  pdf::SignatureMeta meta{"Sig_1741183620123", "Aprobación del año", "Córdoba, Ñuñoa €", false};
  pdf::SignedPdf out;
  // Called directly because sign_simple has a fixed reason and location. The field name is given
  // twice, in the metadata and in the field, from the same source.
  pdf::sign_document(*doc, meta, signer, nullptr, nullptr, {meta.field_name, 0, {315, 30, 565, 88}}, out);
  const std::string bytes = out.bytes();
  EXPECT_EQ(validate_signed(out_file("utf8.pdf"), bytes, 1), "");
  auto sigs = find_signatures(bytes);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0].field_name, "Sig_1741183620123");
  EXPECT_EQ(sigs[0].reason, "Aprobación del año");
  EXPECT_EQ(sigs[0].location, "Córdoba, Ñuñoa €");
}

// A trailer whose names carry a stray "#" (which PDF 1.2 and later cannot
// read): the new trailer holds only names written validly, and the
// validators find nothing wrong in the revision.
TEST(PdfSign, TrailerNamesAreWrittenValidly) {
  std::string input =
      testsupport::pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"});
  const std::string plain = "/Root 1 0 R >>";
  // Three kinds of name: a key ending in a bare "#", a value where "#" is followed by a letter
  // that is no hex digit, and "/Ok#20x", a valid escape for a space. The searched text must occur
  // in the input exactly, otherwise replace throws.
  input.replace(input.find(plain), plain.size(), "/Root 1 0 R /Stray# 5 /Val /A#zB /Ok#20x 1 >>");
  auto doc = Document::open(input);
  KeySigner signer(test_cert());
  pdf::SignatureMeta meta{"Sig_1", "Firma digital", "Argentina", false};
  pdf::SignedPdf out;
  pdf::sign_document(*doc, meta, signer, nullptr, nullptr, {meta.field_name, 0, {315, 30, 565, 88}}, out);
  const std::string bytes = out.bytes();
  // The input's own trailer keeps its warnings; pdfsig judges the signature.
  testsupport::write_file(out_file("stray-names.pdf"), bytes);
  // Only pdfsig is asked here, since validate_signed also runs qpdf_check, which counts any
  // warning as a failure.
  EXPECT_EQ(pdfsig_verdict(out_file("stray-names.pdf"), 1), "");
  // The search goes backwards within the update alone, so the input's own trailer with its stray
  // names is not examined. In the new one a "#" may stay only if two hex digits follow, as in
  // "#20".
  const std::string trailer = out.update.substr(out.update.rfind("trailer"));
  for (size_t at = trailer.find('#'); at != std::string::npos; at = trailer.find('#', at + 1))
    EXPECT_TRUE(at + 2 < trailer.size() && std::isxdigit(static_cast<unsigned char>(trailer[at + 1])) &&
                std::isxdigit(static_cast<unsigned char>(trailer[at + 2])))
        << trailer;
  auto check = testsupport::run_command({"qpdf", "--check", out_file("stray-names.pdf")});
  // The number begins 7 characters after the match, past "offset ". An offset below the input's
  // size lies in the original bytes; one at or above it would be a complaint about the appended
  // revision.
  for (size_t at = check.output.find("offset "); at != std::string::npos; at = check.output.find("offset ", at + 1))
    EXPECT_LT(std::stoull(check.output.substr(at + 7)), input.size()) << check.output;
}

TEST(PdfSign, DirectPagesBecomeObjectsTheirParentsPointTo) {
  // The second page sits directly in /Kids: qpdf numbers it anew, and the
  // update must write it and the node whose /Kids holds it, or the widget's
  // page is not the page in the tree. The form already exists, so nothing
  // else rewrites the tree.
  const std::string input = with_xref(
      "%PDF-1.7\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Count 2 /Kids [3 0 R << /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>] "
      ">>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>\nendobj\n"
      "4 0 obj\n<< /Fields [] >>\nendobj\n");
  auto doc = Document::open(input);
  // The width of 300 identifies the direct page, since the first page is 595 wide.
  EXPECT_EQ(doc->page_box(1).x2, 300);
  auto out = sign_simple(*doc, nullptr, 1, {10, 10, 200, 60});
  const std::string bytes = out.bytes();
  EXPECT_EQ(validate_signed(out_file("direct-pages.pdf"), bytes, 1), "");
  EXPECT_NE(out.update.find("2 0 obj"), std::string::npos);
  auto sigs = find_signatures(bytes);
  ASSERT_EQ(sigs.size(), 1u);
  // find_signatures collects annotations by walking the page tree, so this is true only if the
  // page reached through /Kids is the one that carries the widget.
  EXPECT_TRUE(sigs[0].in_annots);
  EXPECT_EQ(Document::open(bytes)->declared_page_count(), 2);
}

TEST(PdfSign, AddsToExistingFormsAndIndirectArrays) {
  // A form with an indirect /Fields array, /NeedAppearances, and a page whose
  // /Annots is an indirect array: both arrays are rewritten in place.
  const std::string input =
      "%PDF-1.7\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields 5 0 R /NeedAppearances true >> >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Annots 4 0 R >>\nendobj\n"
      "4 0 obj\n[]\nendobj\n"
      "5 0 obj\n[]\nendobj\n";
  const std::string pdf = with_xref(input);
  auto doc = Document::open(pdf);
  EXPECT_EQ(doc->page_box(0).x2, 400);
  auto out = sign_simple(*doc, nullptr, 0, {10, 10, 200, 60});
  // Each array must come back under its old number, because the page and the form keep pointing to
  // 4 0 R and 5 0 R.
  EXPECT_NE(out.update.find("4 0 obj\n["), std::string::npos);
  EXPECT_NE(out.update.find("5 0 obj\n["), std::string::npos);
  EXPECT_EQ(out.update.find("NeedAppearances"), std::string::npos);
  EXPECT_EQ(validate_signed(out_file("indirect-arrays.pdf"), out.bytes(), 1), "");
  QPDF q;
  const std::string bytes = out.bytes();
  q.processMemoryFile("out", bytes.data(), bytes.size());
  // The value 3 is two flags together: 1 says that signatures exist, 2 that the file may only be
  // appended to.
  EXPECT_EQ(q.getRoot().getKey("/AcroForm").getKey("/SigFlags").getIntValue(), 3);
  EXPECT_FALSE(q.getRoot().getKey("/AcroForm").hasKey("/NeedAppearances"));
  EXPECT_TRUE(q.getRoot().getKey("/AcroForm").getKey("/Fields").isIndirect());
}

}  // namespace
}  // namespace quelvar::pdftest

namespace quelvar::pdftest {
namespace {

// Two documents open: a third and a fourth open wait (each announcing it),
// and go ahead one by one as documents are closed.
TEST(PdfSign, AtMostTwoDocumentsOpenAtOnce) {
  using namespace std::chrono_literals;
  const std::string input = make_test_pdf(1);
  // The count is shared by the whole process, so a document left open by an earlier test would
  // upset every number below. The peak is reset for the same reason.
  ASSERT_EQ(pdf::testing::documents_open(), 0);
  pdf::testing::reset_peak_documents_open();
  std::vector<std::unique_ptr<Document>> held;
  held.push_back(Document::open(input));
  held.push_back(Document::open(input));

  std::atomic<int> announced{0}, opened{0};
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  // The counters are atomic because several threads touch them.
  std::vector<std::unique_ptr<Document>> late(2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < late.size(); ++i)
    threads.emplace_back([&, i] {
      // Runs in the thread that has to wait, and is given the number of documents open at that
      // moment, which must be the full limit.
      late[i] = Document::open(input, [&](int open_now) {
        EXPECT_EQ(open_now, pdf::MAX_OPEN_DOCUMENTS);
        ++announced;
      });
      ++opened;
    });
  // Polls every 2 ms for at most 10 seconds, so a missed wake-up gives a failed check instead of a
  // hang. The condition is evaluated once more at the end, so success at the last moment still
  // counts.
  auto wait_for = [](auto condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return condition();
  };
  ASSERT_TRUE(wait_for([] { return pdf::testing::documents_waiting() == 2; }))
      << "opens that should wait: " << pdf::testing::documents_waiting();
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(pdf::testing::documents_open(), 2);

  // One slot is freed, so one waiting open may go ahead and the other must stay; which of the two
  // it is does not matter.
  held[0].reset();
  EXPECT_TRUE(wait_for([&] { return opened == 1; }));
  EXPECT_EQ(pdf::testing::documents_waiting(), 1);
  held[1].reset();
  // The joins come before late is read: until then a thread may still be storing its document
  // there.
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, 2);
  // The late ones are whole documents that sign.
  for (auto& doc : late) EXPECT_EQ(validate_signed(out_file("turns.pdf"), sign_simple(*doc).bytes(), 1), "");
  late.clear();
  EXPECT_EQ(pdf::testing::documents_open(), 0);
  // The current count alone could hide a brief excess during the handovers; the peak shows that
  // the limit held throughout.
  EXPECT_EQ(pdf::testing::peak_documents_open(), pdf::MAX_OPEN_DOCUMENTS);
}

}  // namespace
}  // namespace quelvar::pdftest
