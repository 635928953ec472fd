// Every file of the shared PDF corpus, with the outcome we expect written
// down: signed (and valid), or refused with the words the helper's message
// rules look for. The corpus lives beside the repository (../shared/corpus);
// without it these tests skip. Files under regressions/ (inputs that once
// broke the layer) only have to be signed validly or refused cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "pdf_support.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace quelvar::pdftest {
namespace {

// Each value picks a path through the one parameterized test below. The refusal outcomes check
// only the error text and end there, while the signing outcomes go on to write the signed bytes to
// disk and run pdfsig and qpdf on them. A new value needs a decision in the switch: without its
// own case it lands in the default branch, which demands a signature, and it gets no qpdf
// comparison unless the branches after pdfsig name it.
enum Outcome {
  signed_ok,         // qpdf --check clean before and after, signature valid
  repaired,          // the original fails qpdf --check; our output passes it
  damaged_original,  // the original fails qpdf --check; our update adds no new complaint
  encrypted,         // refused: "PDF", "encrypted", "password"
  certified,         // refused: "forbids all changes", "DocMDP"
  damaged,           // refused: "not a PDF", "xref"
  any,               // regressions: signed validly or refused, never a crash
};

// One test parameter. GoogleTest copies rows around freely, which is cheap because a row holds
// only a pointer and an enum value.
struct Row {
  // Not owned, so the characters must outlive every test. The table uses string literals; the
  // regression rows point into a static vector. It is relative to the corpus directory, except for
  // rows with outcome any, which hold a path usable as it stands.
  const char* file;
  Outcome outcome;
};

// Why the refusals: the encrypted ones carry /Encrypt (password, public-key
// or malformed security handlers); certified-with-indirect-refs-in-dir is
// certified with /P 1; circular-page-tree, pages-loop and deep-pages have a
// loop in /Pages; broken-objstream1-3 and 6 lose their whole page tree in a
// broken object stream; minimal-startxref-obo4-6, bad1, bad7, bad16 and
// recover-xref-stream need a rebuilt xref that qpdf 11.3 cannot make
// ("unable to find trailer dictionary"). Those qpdf rebuilt are signed with
// a complete xref section of their own, and most then pass qpdf --check
// (repaired).
const Row CORPUS[] = {
    {"pyhanko/broken-objstream1.pdf", damaged},
    {"pyhanko/broken-objstream2.pdf", damaged},
    {"pyhanko/broken-objstream3.pdf", damaged},
    {"pyhanko/broken-objstream4.pdf", signed_ok},
    {"pyhanko/broken-objstream5.pdf", signed_ok},
    {"pyhanko/broken-objstream6.pdf", damaged},
    {"pyhanko/certified-with-indirect-refs-in-dir.pdf", certified},
    {"pyhanko/circular-page-tree.pdf", damaged},
    {"pyhanko/coverage-anomalies/base.pdf", repaired},
    {"pyhanko/coverage-anomalies/one-byterange.pdf", repaired},
    {"pyhanko/coverage-anomalies/signature-gap-too-big.pdf", repaired},
    {"pyhanko/coverage-anomalies/tail-uncovered.pdf", repaired},
    {"pyhanko/coverage-anomalies/weird-byterange.pdf", repaired},
    {"pyhanko/ed448-disallowed-hash.pdf", signed_ok},
    {"pyhanko/ed448-shake256-nolen.pdf", signed_ok},
    {"pyhanko/embedded-encrypted-nocf.pdf", encrypted},
    {"pyhanko/empty-a4.pdf", signed_ok},
    {"pyhanko/extensions-direct.pdf", signed_ok},
    {"pyhanko/extensions-indirect-not-all-paths.pdf", signed_ok},
    {"pyhanko/extensions-indirect.pdf", signed_ok},
    {"pyhanko/extensions-update-direct.pdf", signed_ok},
    {"pyhanko/extensions-update-indirect.pdf", signed_ok},
    {"pyhanko/fontembed.pdf", signed_ok},
    {"pyhanko/form-tree-circular-ref-input.pdf", signed_ok},
    {"pyhanko/form-update-ap-indirect-sneaky-trailer.pdf", signed_ok},
    {"pyhanko/form-update-no-override-appearance-stream-ap-indirect-sneaky.pdf", signed_ok},
    {"pyhanko/form-update-no-override-appearance-stream-ap-indirect.pdf", signed_ok},
    {"pyhanko/form-update-original-ap-type-wrong.pdf", signed_ok},
    {"pyhanko/form-update-override-appearance-stream-ap-indirect-sneaky.pdf", signed_ok},
    {"pyhanko/form-update-override-appearance-stream-ap-indirect.pdf", signed_ok},
    {"pyhanko/form-update-override-appearance-stream-sneaky.pdf", signed_ok},
    {"pyhanko/form-update-override-appearance-stream.pdf", signed_ok},
    {"pyhanko/info-bin-producer-string.pdf", signed_ok},
    {"pyhanko/layout-tests/arabic-box.pdf", signed_ok},
    {"pyhanko/layout-tests/bitmap-bg.pdf", signed_ok},
    {"pyhanko/layout-tests/code128-test.pdf", signed_ok},
    {"pyhanko/layout-tests/default-font.pdf", signed_ok},
    {"pyhanko/layout-tests/double-newline.pdf", signed_ok},
    {"pyhanko/layout-tests/fancy-qr-stamp-test.pdf", signed_ok},
    {"pyhanko/layout-tests/form-fill-result.pdf", signed_ok},
    {"pyhanko/layout-tests/four-stamps-fixed.pdf", signed_ok},
    {"pyhanko/layout-tests/four-stamps-natural.pdf", signed_ok},
    {"pyhanko/layout-tests/ja-vert-stamps.pdf", signed_ok},
    {"pyhanko/layout-tests/leaky-graphics-state-stamp-no-corr-result.pdf", damaged_original},
    {"pyhanko/layout-tests/leaky-graphics-state-stamp-result.pdf", damaged_original},
    {"pyhanko/layout-tests/multiline-textbox-nondefault-fs.pdf", signed_ok},
    {"pyhanko/layout-tests/scaled-bitmap-bg.pdf", signed_ok},
    {"pyhanko/layout-tests/source-serif-test.pdf", signed_ok},
    {"pyhanko/layout-tests/stamp-from-static-pdf.pdf", signed_ok},
    {"pyhanko/layout-tests/stamp-on-pdf-bg.pdf", signed_ok},
    {"pyhanko/layout-tests/text-stamp-color.pdf", signed_ok},
    {"pyhanko/layout-tests/undef-bg-size.pdf", signed_ok},
    {"pyhanko/leaky-graphics-state-doc.pdf", damaged_original},
    {"pyhanko/malformed-encrypt-dict1.pdf", encrypted},
    {"pyhanko/malformed-encrypt-dict2.pdf", encrypted},
    {"pyhanko/malformed-xref-space-padded.pdf", damaged_original},
    {"pyhanko/minimal-aes256-empty-encrypted-string.pdf", encrypted},
    {"pyhanko/minimal-aes256-malformed-oe.pdf", encrypted},
    {"pyhanko/minimal-aes256-malformed-perms.pdf", encrypted},
    {"pyhanko/minimal-aes256.pdf", encrypted},
    {"pyhanko/minimal-annotless.pdf", repaired},
    {"pyhanko/minimal-badxref.pdf", signed_ok},
    {"pyhanko/minimal-broken-xref-size.pdf", repaired},
    {"pyhanko/minimal-hybrid-xref-mswordstyle.pdf", signed_ok},
    {"pyhanko/minimal-hybrid-xref-weirdgen.pdf", signed_ok},
    {"pyhanko/minimal-hybrid-xref.pdf", signed_ok},
    {"pyhanko/minimal-illegal-header.pdf", damaged_original},
    {"pyhanko/minimal-one-field-indir-annots.pdf", signed_ok},
    {"pyhanko/minimal-pdf-ua-and-a.pdf", signed_ok},
    {"pyhanko/minimal-pubkey-aes256.pdf", encrypted},
    {"pyhanko/minimal-pubkey-rc4-envelope.pdf", encrypted},
    {"pyhanko/minimal-pubkey-rc4.pdf", encrypted},
    {"pyhanko/minimal-pubkey-unknown-envelope-alg.pdf", encrypted},
    {"pyhanko/minimal-rc4.pdf", encrypted},
    {"pyhanko/minimal-signed-twice-both-created.pdf", signed_ok},
    {"pyhanko/minimal-signed-twice-no-sig-type.pdf", signed_ok},
    {"pyhanko/minimal-signed-twice-second-created.pdf", signed_ok},
    {"pyhanko/minimal-startxref-hopeless.pdf", repaired},
    {"pyhanko/minimal-startxref-hopeless2.pdf", signed_ok},
    {"pyhanko/minimal-startxref-hopeless3.pdf", repaired},
    {"pyhanko/minimal-startxref-obo1.pdf", damaged_original},
    {"pyhanko/minimal-startxref-obo2.pdf", repaired},
    {"pyhanko/minimal-startxref-obo3.pdf", signed_ok},
    {"pyhanko/minimal-startxref-obo4.pdf", damaged},
    {"pyhanko/minimal-startxref-obo5.pdf", damaged},
    {"pyhanko/minimal-startxref-obo6.pdf", damaged},
    {"pyhanko/minimal-startxref-same-line.pdf", signed_ok},
    {"pyhanko/minimal-two-fields-aes256.pdf", encrypted},
    {"pyhanko/minimal-two-fields-pubkey-aes256.pdf", encrypted},
    {"pyhanko/minimal-two-fields-pubkey-rc4.pdf", encrypted},
    {"pyhanko/minimal-two-fields-signed-twice.pdf", signed_ok},
    {"pyhanko/minimal-two-fields-tagged.pdf", signed_ok},
    {"pyhanko/minimal-two-fields.pdf", signed_ok},
    {"pyhanko/minimal-two-pages.pdf", signed_ok},
    {"pyhanko/minimal-with-field-aes256.pdf", encrypted},
    {"pyhanko/minimal-with-field-pubkey-aes256.pdf", encrypted},
    {"pyhanko/minimal-with-field-pubkey-rc4.pdf", encrypted},
    {"pyhanko/minimal-with-field-rc4.pdf", encrypted},
    {"pyhanko/minimal-with-field-tagged.pdf", signed_ok},
    {"pyhanko/minimal-with-field.pdf", signed_ok},
    {"pyhanko/minimal-with-nonexistent-refs.pdf", signed_ok},
    {"pyhanko/minimal-with-orphaned-xrefs.pdf", signed_ok},
    {"pyhanko/minimal-with-simple-form.pdf", signed_ok},
    {"pyhanko/minimal-with-textfield-group-var.pdf", signed_ok},
    {"pyhanko/minimal-with-textfield-group.pdf", signed_ok},
    {"pyhanko/minimal-xref.pdf", signed_ok},
    {"pyhanko/minimal.pdf", signed_ok},
    {"pyhanko/no-mediabox.pdf", signed_ok},
    {"pyhanko/pades-lta-dss-indirect-arrs-test-2.pdf", signed_ok},
    {"pyhanko/pades-lta-dss-indirect-arrs-test.pdf", signed_ok},
    {"pyhanko/pades-with-old-style-signing-cert-attr-issser.pdf", signed_ok},
    {"pyhanko/pades-with-old-style-signing-cert-attr.pdf", signed_ok},
    {"pyhanko/page-tree-direct-kid.pdf", repaired},
    {"pyhanko/pdf-background-test.pdf", signed_ok},
    {"pyhanko/pdf-sig-with-econtent.pdf", signed_ok},
    {"pyhanko/pubkey-3des-test.pdf", encrypted},
    {"pyhanko/pubkey-ecc-test.pdf", encrypted},
    {"pyhanko/pubkey-rc2-test.pdf", encrypted},
    {"pyhanko/safedocs/CompactedPDFSyntaxTest.pdf", damaged_original},
    {"pyhanko/scribble-decomp.pdf", signed_ok},
    {"pyhanko/scribble-in-arr.pdf", signed_ok},
    {"pyhanko/scribble.pdf", signed_ok},
    {"pyhanko/separate-annots-kids-indir.pdf", signed_ok},
    {"pyhanko/sig-no-signed-attrs.pdf", signed_ok},
    {"pyhanko/sig-with-ski-sid.pdf", signed_ok},
    {"pyhanko/signed-encrypted-pubkey-with-catalog-ref.pdf", encrypted},
    {"pyhanko/simple-acroform-states-ap-indirect.pdf", signed_ok},
    {"pyhanko/simple-acroform-states.pdf", signed_ok},
    {"pyhanko/struct-tree-circular-ref.pdf", signed_ok},
    {"pyhanko/uncompressed-objstream-sample.pdf", signed_ok},
    {"qpdf/11-pages.pdf", signed_ok},
    {"qpdf/20-pages.pdf", encrypted},
    {"qpdf/V4-aes.pdf", encrypted},
    {"qpdf/annotations-no-acroform.pdf", signed_ok},
    {"qpdf/annotations-rotated-90.pdf", signed_ok},
    {"qpdf/append-xref-loop.pdf", repaired},
    {"qpdf/bad-direct-root.pdf", damaged_original},
    {"qpdf/bad-token-startxref.pdf", signed_ok},
    {"qpdf/bad-xref-entry.pdf", repaired},
    {"qpdf/bad-xref.pdf", signed_ok},
    {"qpdf/bad1.pdf", damaged},
    {"qpdf/bad10.pdf", repaired},
    {"qpdf/bad11.pdf", damaged_original},
    {"qpdf/bad12.pdf", damaged_original},
    {"qpdf/bad13.pdf", damaged_original},
    {"qpdf/bad14.pdf", damaged_original},
    {"qpdf/bad15.pdf", damaged_original},
    {"qpdf/bad16.pdf", damaged},
    {"qpdf/bad17.pdf", damaged_original},
    {"qpdf/bad18.pdf", damaged_original},
    {"qpdf/bad19.pdf", damaged_original},
    {"qpdf/bad2.pdf", damaged_original},
    {"qpdf/bad20.pdf", damaged_original},
    {"qpdf/bad21.pdf", damaged_original},
    {"qpdf/bad22.pdf", damaged_original},
    {"qpdf/bad23.pdf", damaged_original},
    {"qpdf/bad24.pdf", damaged_original},
    {"qpdf/bad25.pdf", repaired},
    {"qpdf/bad26.pdf", repaired},
    {"qpdf/bad27.pdf", repaired},
    {"qpdf/bad28.pdf", damaged_original},
    {"qpdf/bad29.pdf", damaged_original},
    {"qpdf/bad3.pdf", damaged_original},
    {"qpdf/bad30.pdf", damaged_original},
    {"qpdf/bad31.pdf", signed_ok},
    {"qpdf/bad32.pdf", repaired},
    {"qpdf/bad33.pdf", damaged_original},
    {"qpdf/bad34.pdf", repaired},
    {"qpdf/bad35.pdf", damaged_original},
    {"qpdf/bad36.pdf", damaged_original},
    {"qpdf/bad37.pdf", damaged_original},
    {"qpdf/bad38.pdf", repaired},
    {"qpdf/bad39.pdf", damaged_original},
    {"qpdf/bad4.pdf", damaged_original},
    {"qpdf/bad40.pdf", repaired},
    {"qpdf/bad5.pdf", damaged_original},
    {"qpdf/bad6.pdf", damaged_original},
    {"qpdf/bad7.pdf", damaged},
    {"qpdf/bad8.pdf", damaged_original},
    {"qpdf/bad9.pdf", repaired},
    {"qpdf/big-ostream.pdf", signed_ok},
    {"qpdf/compress-objstm-xref.pdf", signed_ok},
    {"qpdf/damaged-stream.pdf", damaged_original},
    {"qpdf/dangling-bad-xref.pdf", repaired},
    {"qpdf/deep-pages.pdf", damaged},
    {"qpdf/digitally-signed.pdf", repaired},
    {"qpdf/direct-pages.pdf", repaired},
    {"qpdf/duplicate-pages.pdf", signed_ok},
    {"qpdf/encrypted-40-bit-R3.pdf", encrypted},
    {"qpdf/encrypted-with-images.pdf", encrypted},
    {"qpdf/extra-header-newline.pdf", signed_ok},
    {"qpdf/form-bad-fields-array.pdf", signed_ok},
    {"qpdf/form-errors.pdf", signed_ok},
    {"qpdf/form-filled-by-acrobat.pdf", signed_ok},
    {"qpdf/global_damaged.pdf", repaired},
    {"qpdf/hybrid-xref.pdf", signed_ok},
    {"qpdf/incremental-1.pdf", signed_ok},
    {"qpdf/incremental-2.pdf", signed_ok},
    {"qpdf/incremental-3.pdf", signed_ok},
    {"qpdf/invalid-id-xref.pdf", encrypted},
    {"qpdf/lin0.pdf", signed_ok},
    {"qpdf/linearized-and-warnings.pdf", damaged_original},
    {"qpdf/minimal-linearized.pdf", signed_ok},
    {"qpdf/minimal-signed-restricted.pdf", encrypted},
    {"qpdf/minimal.pdf", signed_ok},
    {"qpdf/need-appearances-utf8.pdf", signed_ok},
    {"qpdf/no-pages-types.pdf", damaged_original},
    {"qpdf/no-space-in-xref.pdf", signed_ok},
    {"qpdf/object-stream-self-ref.pdf", signed_ok},
    {"qpdf/object-stream.pdf", signed_ok},
    {"qpdf/page-inherit-mediabox.pdf", signed_ok},
    {"qpdf/pages-is-page.pdf", repaired},
    {"qpdf/pages-loop.pdf", damaged},
    {"qpdf/recover-xref-stream.pdf", damaged},
    {"qpdf/reuse-xref-stream.pdf", signed_ok},
    {"qpdf/sample-form.pdf", signed_ok},
    {"qpdf/xref-errors.pdf", damaged_original},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Row. Failure messages and test listings then show the file instead of a raw byte dump of the
// struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.file; }

// The macro has to be defined by the build as something that converts to a string. The directory
// need not exist: both tests that use it check the disk first and skip.
std::string corpus_dir() { return QUELVAR_PDF_CORPUS; }

std::string read_all(const std::string& path) { return testsupport::read_file(path); }

// qpdf --check complaints without file names and offsets, so that the
// original's and the output's can be compared.
std::set<std::string> complaints(const std::string& path) {
  // Only the text output is used here, not the exit status: what counts is which complaints qpdf
  // prints, because a damaged original is expected to have some.
  auto r = testsupport::run_command({"qpdf", "--check", path});
  // A set, so a complaint that differs only in its numbers collapses to one entry. The comparison
  // is about kinds of complaint, not how often each appears.
  std::set<std::string> out;
  std::istringstream lines(r.output);
  std::string line;
  // Each match becomes "#". For example, "WARNING: /tmp/x/signed.pdf (object 4 0, offset 1234):
  // expected endobj" turns into "WARNING: # #: expected endobj": the path goes through the .pdf
  // alternative and the whole parenthesis through the last one. Without this, the same complaint
  // would look new merely because the signed copy has another name or another offset. Static, so
  // the pattern is compiled once and not per call.
  static const std::regex noise("(offset|at) [0-9]+|[^ ]*\\.pdf|object [0-9]+ [0-9]+|\\([^)]*\\)");
  // rfind with position 0 can match only at the start of the line, so it acts as a prefix test.
  // Lines that start otherwise, such as qpdf's progress and version lines, are dropped.
  while (std::getline(lines, line))
    if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) out.insert(std::regex_replace(line, noise, "#"));
  return out;
}

// Holds no state of its own; it ties the test body to the two instantiations further down, which
// feed it the fixed table and the regression files.
class Corpus : public ::testing::TestWithParam<Row> {};

// Opens and signs one file in memory, then judges either the refusal text or the signed result.
// Only PdfError counts as a refusal: any other exception escapes the try block and GoogleTest
// reports it as a failure, also for regression files.
TEST_P(Corpus, SignsOrRefusesAsExpected) {
  const Row row = GetParam();
  // Regression rows already carry the path the directory iterator produced, so prefixing the
  // corpus directory would break them.
  const std::string path = row.outcome == any ? std::string(row.file) : corpus_dir() + "/" + row.file;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no corpus at " << corpus_dir();
  const std::string input = read_all(path);
  // A second, independent copy to compare with later. The input is handed to the document, and
  // comparing it with itself would prove nothing.
  const std::string pristine = input;
  // Declared outside the try block so that the document is still alive while the signed result is
  // used below. Being declared after the input, it is also destroyed before it, so the buffer
  // outlives the document whether or not the document keeps a reference to it.
  std::unique_ptr<pdf::Document> doc;
  pdf::SignedPdf out;
  std::string refusal;
  // Either step may refuse: opening or signing. The test does not care which one, as both end up
  // in the same message string.
  try {
    doc = pdf::Document::open(input);
    out = sign_simple(*doc);
  } catch (const pdf::PdfError& e) {
    // From here on an empty string means the file was signed, and a non-empty one means it was
    // refused and the signed result is still default-constructed.
    refusal = e.what();
  }
  // Placed before the outcome is looked at, so it holds for refused files as well as signed ones.
  ASSERT_EQ(input, pristine) << "the original bytes changed";
  // All the words must occur, in any order and with exact case. The ASSERT inside leaves only this
  // lambda, not the test, so callers return right after the call; otherwise a file that was
  // wrongly signed would run on into the checks for signed output.
  auto expect_words = [&](std::vector<const char*> words) {
    ASSERT_FALSE(refusal.empty()) << "signed, but should have been refused";
    for (const char* w : words) EXPECT_NE(refusal.find(w), std::string::npos) << refusal;
  };
  // The three refusal cases finish the test here. Whatever gets past the switch has been signed,
  // so the code after it can rely on the signed result being filled in.
  switch (row.outcome) {
    case encrypted:
      return expect_words({"PDF", "encrypted", "password"});
    case certified:
      return expect_words({"forbids all changes", "DocMDP"});
    case damaged:
      return expect_words({"not a PDF", "xref"});
    case any:
      // For a regression file any PdfError is good enough, whatever its wording. If it was signed
      // instead, it must pass the same prefix and pdfsig checks as the others.
      if (!refusal.empty()) return;
      break;
    default:
      // Reached by signed_ok, repaired and damaged_original. The assertion has to be fatal,
      // because after a refusal there are no signed bytes to examine.
      ASSERT_EQ(refusal, "") << "refused, but should have been signed";
  }
  const std::string bytes = out.bytes();
  // Signing must be a pure append: the output starts with the input, byte for byte. This keeps
  // earlier signatures intact, since their byte ranges refer to the original bytes. A shorter
  // output fails too: with 1000 input bytes and 900 output bytes, compare sees only 900 characters
  // against 1000 and returns non-zero.
  ASSERT_EQ(bytes.compare(0, input.size(), input), 0);
  // Has to stay in scope to the end of the test, as pdfsig and qpdf both read the signed file from
  // this directory.
  testsupport::TempDir tmp;
  const std::string signed_path = tmp.file("signed.pdf");
  testsupport::write_file(signed_path, bytes);
  // The new signature is valid and covers the whole file; earlier ones are
  // not ours to judge.
  auto sig = testsupport::run_command({"pdfsig", signed_path});
  // Cuts out the block of the last signature listed, so that an invalid older signature cannot
  // fail the test and a valid older one cannot pass it. If pdfsig lists no signature, rfind
  // returns npos, min turns that into the output's length, and substr gives an empty string. Both
  // checks below then fail and print the output, whereas substr(npos) would throw.
  const std::string last = sig.output.substr(std::min(sig.output.size(), sig.output.rfind("Signature #")));
  EXPECT_NE(last.find("Signature is Valid."), std::string::npos) << sig.output;
  EXPECT_NE(last.find("Total document signed"), std::string::npos) << sig.output;
  const std::set<std::string> after = complaints(signed_path);
  // Both outcomes ask the same of the output: no complaint at all. Regression files match neither
  // branch, so qpdf's opinion of them does not decide the test.
  if (row.outcome == signed_ok || row.outcome == repaired) {
    EXPECT_TRUE(after.empty()) << qpdf_check(signed_path);
  } else if (row.outcome == damaged_original) {
    // The output's complaints must be a subset of the original's. If the original gives {A, B}, an
    // output with {A} or {} passes and one with {A, C} fails on C. Complaints that disappear are
    // fine.
    const std::set<std::string> before = complaints(path);
    for (const auto& c : after) EXPECT_TRUE(before.count(c)) << "new qpdf complaint: " << c;
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names and requires them to
// be unique within an instantiation. The directory stays in the name, so qpdf/minimal.pdf and
// pyhanko/minimal.pdf become qpdf_minimal_pdf and pyhanko_minimal_pdf and do not clash. Two files
// that differ only in punctuation would clash.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  // Only the last path component is used, so the test name does not depend on where the source
  // tree lies: a file /src/regressions/loop-1.pdf gives regression_loop_1_pdf.
  if (info.param.outcome == any) name = "regression_" + std::filesystem::path(info.param.file).filename().string();
  else name = info.param.file;
  // The cast matters for file names with non-ASCII bytes: where char is signed these are negative,
  // and passing a negative value other than EOF to isalnum is undefined.
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Builds one row per regular file directly inside the regressions directory, whatever its
// extension, except the README. Subdirectories are not entered.
std::vector<Row> regression_rows() {
  // Static because the rows returned hold bare pointers into these strings and are used long after
  // this function has returned. With a local vector every regression row would dangle.
  static std::vector<std::string> paths;
  std::vector<Row> rows;
  // The emptiness test keeps a repeated call from listing each file twice and from moving strings
  // that earlier rows point to. A missing directory simply gives no rows, where the iterator would
  // have thrown.
  if (paths.empty() && std::filesystem::is_directory(QUELVAR_PDF_REGRESSIONS))
    for (auto& entry : std::filesystem::directory_iterator(QUELVAR_PDF_REGRESSIONS))
      if (entry.is_regular_file() && entry.path().filename() != "README.md") paths.push_back(entry.path().string());
  // Directory iteration has no defined order; sorting gives the tests the same order on every
  // machine.
  std::sort(paths.begin(), paths.end());
  // The pointers may be taken only now, when the vector is complete and sorted. Growing it or
  // swapping its elements can move a short string's characters, which are often stored inside the
  // string object itself.
  for (auto& p : paths) rows.push_back({p.c_str(), any});
  return rows;
}

// The prefix, suite, test and row name make up the full name, for example
// Files/Corpus.SignsOrRefusesAsExpected/qpdf_bad1_pdf, which is what a test filter has to match.
INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(CORPUS), row_name);
INSTANTIATE_TEST_SUITE_P(Regressions, Corpus, ::testing::ValuesIn(regression_rows()), row_name);
// Keeps GoogleTest from reporting a failure should the suite end up with no parameters at all.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);

// Every corpus file is in the table: a new file gets an expected outcome.
TEST(CorpusTable, CoversEveryFile) {
  // Needed before the iteration below, which would throw on a missing directory.
  if (!std::filesystem::is_directory(corpus_dir())) GTEST_SKIP() << "no corpus at " << corpus_dir();
  std::set<std::string> listed;
  // The set stores std::string, so lookups compare the text and not the pointers held in the
  // table.
  for (const Row& r : CORPUS) listed.insert(r.file);
  // Recursive because the corpus has nested directories such as pyhanko/layout-tests. The check
  // runs one way, from disk to table: a listed file that is absent from disk is skipped by the
  // parameterized test and not reported here.
  for (auto& e : std::filesystem::recursive_directory_iterator(corpus_dir()))
    if (e.is_regular_file() && e.path().extension() == ".pdf") {
      // Brings the path into the form the table uses, for example
      // pyhanko/layout-tests/arabic-box.pdf, wherever the corpus itself is located.
      std::string rel = std::filesystem::relative(e.path(), corpus_dir()).string();
      // EXPECT and not ASSERT, so one run names every file that still lacks a row.
      EXPECT_TRUE(listed.count(rel)) << rel << " has no expected outcome";
    }
}

}  // namespace
}  // namespace quelvar::pdftest
