// The signature report in process: our own signed outputs (one and several
// signatures, a time-stamp, a certification), tampered copies of them, the
// refusals, and the agreement with pdfsig and openssl cms -verify over the
// shared corpus and our outputs, written as one table to the tests' output
// folder.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "helper/pdfsign/pdf/document.hpp"
#include "helper/pdfsign/verify.hpp"
#include "helper/token/inventory.hpp"
#include "pdf_support.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"
#include "tsa_process.hpp"

namespace quelvar::pdftest {
namespace {

using nlohmann::ordered_json;
using pdfsign::pdf_signature_report;
using pdfsign::VerifyRefused;

// Signs `pdf` once more with the test certificate.
std::string sign_more(const std::string& pdf, bool certify = false, const pdf::TsaClient* tsa = nullptr,
                      pdf::Rect rect = {315, 30, 565, 88}, const std::string& name = "") {
  static KeySigner signer(test_cert());
  static int n = 0;
  auto doc = pdf::Document::open(pdf);
  pdf::SignatureMeta meta{name.empty() ? "Sig_" + std::to_string(++n) : name, "Firma digital", "Argentina", certify};
  pdf::StampStyle style;
  style.text = "Firmado por %(signer)s";
  pdf::SignedPdf out;
  pdf::sign_document(*doc, meta, signer, tsa, &style, {meta.field_name, 0, rect}, out);
  return out.bytes();
}

// An incremental update written by hand: `objects` (number -> body) after the
// file, a classic xref section for them and a trailer chained to the last one.
std::string append_update(const std::string& pdf, const std::map<int, std::string>& objects) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  QPDFObjectHandle trailer = q.getTrailer();
  long long size = trailer.getKey("/Size").getIntValue();
  std::string out = pdf;
  if (out.back() != '\n') out += '\n';
  std::map<int, size_t> offsets;
  for (auto& [num, body] : objects) {
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    size = std::max<long long>(size, num + 1);
  }
  const size_t xref = out.size();
  out += "xref\n";
  for (auto& [num, off] : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += std::to_string(num) + " 1\n" + entry;
  }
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
  for (auto& [k, v] : page.getDictAsMap())
    if (k != key) dict += " " + k + " " + v.unparse();
  dict += " " + key + " " + value + " >>";
  return {page.getObjGen().getObj(), dict};
}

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

long long next_object(const std::string& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", pdf.data(), pdf.size());
  return q.getTrailer().getKey("/Size").getIntValue();
}

// The hex digits of the first signature's /Contents in the file.
std::pair<size_t, size_t> contents_gap(const ordered_json& sig) {
  auto br = sig.at("byte_range");
  return {br[1].get<size_t>(), br[2].get<size_t>()};
}

const ordered_json& only(const ordered_json& report, size_t i = 0) { return report.at("signatures").at(i); }

TEST(VerifyReport, UnsignedPdfHasNoSignatures) {
  for (bool xref_stream : {false, true}) {
    auto r = pdf_signature_report(make_test_pdf(2, xref_stream));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["revisions"], 0);
    EXPECT_EQ(r["signatures"], ordered_json::array());
  }
}

TEST(VerifyReport, OwnSignatureReadsAsTheSignerAndTheFieldWrote) {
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
    EXPECT_EQ(s["changes_after"], i == 2 ? ordered_json(nullptr) : ordered_json("signatures")) << s.dump();
  }
}

TEST(VerifyReport, EmbeddedTimestampGivesItsTimeServiceAndImprint) {
  TsaProcess tsa;
  pdf::TsaClient client(tsa.url());
  client.set_local_policy(true, 5099);  // the test service listens on loopback
  auto r = pdf_signature_report(sign_more(make_test_pdf(), false, &client));
  const auto& ts = only(r)["timestamp"];
  ASSERT_TRUE(ts.is_object()) << r.dump(1);
  EXPECT_EQ(ts["imprint_ok"], true);
  EXPECT_TRUE(ts["tsa_cn"].is_string() && !ts["tsa_cn"].get<std::string>().empty()) << ts;
  EXPECT_TRUE(std::regex_match(ts["gen_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
      << ts;
  EXPECT_EQ(only(r)["integrity"], "ok");
}

// Later revisions of a signed document, and what the report says of them.
TEST(VerifyReport, LaterRevisionsAreNamedByWhatTheyChange) {
  const std::string base = sign_more(make_test_pdf());
  const long long n = next_object(base);
  struct Case {
    const char* what;
    std::string pdf;
    const char* changes_after;
  };
  auto [page_num, page_new_contents] = page_with(base, "/Contents", std::to_string(n) + " 0 R");
  auto [page_num2, page_new_annots] =
      page_with(base, "/Annots", "[" + annots_of_first_page(base) + std::to_string(n) + " 0 R]");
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

TEST(VerifyReport, CertificationLockAndItsViolation) {
  const std::string certified = sign_more(make_test_pdf(), true);
  auto r = pdf_signature_report(certified);
  EXPECT_EQ(only(r)["lock"], ordered_json::parse(R"({"permission": 1, "violated": false})"));

  const long long n = next_object(certified);
  auto [page_num, page_dict] = page_with(certified, "/Contents", std::to_string(n) + " 0 R");
  const std::string changed = append_update(
      certified, {{page_num, page_dict}, {int(n), "<< /Length 22 >>\nstream\nBT /F1 40 Tf (X) Tj ET\nendstream"}});
  r = pdf_signature_report(changed);
  EXPECT_EQ(only(r)["integrity"], "ok");
  EXPECT_EQ(only(r)["lock"], ordered_json::parse(R"({"permission": 1, "violated": true})"));
}

// Tampered copies: each is reported for what it is.
TEST(VerifyReport, TamperedCopiesAreReportedAsSuch) {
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
  value_changed[der_end - 40] = value_changed[der_end - 40] == '1' ? '2' : '1';
  std::string contents_replaced = good;
  const auto other_sig = only(pdf_signature_report(other));
  auto [o_begin, o_end] = contents_gap(other_sig);
  ASSERT_EQ(o_end - o_begin, gap_end - gap_begin);
  contents_replaced.replace(gap_begin, gap_end - gap_begin, other.substr(o_begin, o_end - o_begin));
  std::string contents_garbage = good;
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

// A file may name one signature value from any number of fields; past a
// bound the report lists them unchecked instead of hashing the file again.
TEST(VerifyReport, SignaturesPastTheBoundAreListedUnchecked) {
  const std::string base = sign_more(make_test_pdf());
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", base.data(), base.size());
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle fields = root.getKey("/AcroForm").getKey("/Fields");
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
  catalogue += " /AcroForm << /Fields [" + list + "] /SigFlags 3 >> >>";
  objects[root.getObjGen().getObj()] = catalogue;
  auto r = pdf_signature_report(append_update(base, objects));
  ASSERT_EQ(r["signatures"].size(), 81u);
  size_t ok = 0, unchecked = 0;
  for (const auto& sig : r["signatures"]) {
    if (sig["integrity"] == "ok") ++ok;
    if (sig["detail"] == "El documento tiene demasiadas firmas: esta no se comprobó.") ++unchecked;
  }
  EXPECT_EQ(ok, 64u);
  EXPECT_EQ(unchecked, 17u);
  EXPECT_EQ(r["signatures"][80]["integrity"], "invalid");
}

TEST(VerifyReport, EncryptedAndUnreadableFilesAreRefused) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("plain.pdf"), sign_more(make_test_pdf()));
  testsupport::run_checked({"qpdf", "--encrypt", "secret", "owner", "256", "--", tmp.file("plain.pdf"),
                            tmp.file("user-pw.pdf")},
                           "encrypt");
  testsupport::run_checked({"qpdf", "--encrypt", "", "owner", "256", "--", tmp.file("plain.pdf"),
                            tmp.file("empty-pw.pdf")},
                           "encrypt");
  struct Case {
    const char* what;
    std::string pdf;
    VerifyRefused::Reason reason;
    const char* sentence;
  };
  const char* protected_sentence = "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.";
  const char* unreadable_sentence = "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.";
  std::vector<Case> cases = {
      {"user password", testsupport::read_file(tmp.file("user-pw.pdf")), VerifyRefused::Reason::encrypted,
       protected_sentence},
      {"empty user password", testsupport::read_file(tmp.file("empty-pw.pdf")), VerifyRefused::Reason::encrypted,
       protected_sentence},
      {"not a PDF", "hola, esto no es un PDF", VerifyRefused::Reason::unreadable, unreadable_sentence},
      {"empty", "", VerifyRefused::Reason::unreadable, unreadable_sentence},
  };
  for (auto& c : cases) {
    try {
      pdf_signature_report(c.pdf);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const VerifyRefused& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.what;
      EXPECT_STREQ(e.what(), c.sentence) << c.what;
    }
  }
}

TEST(VerifyReport, RevisionCountSkipsTheLinearisedFirstPageTrailer) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("in.pdf"), make_test_pdf(3));
  testsupport::run_checked({"qpdf", "--linearize", tmp.file("in.pdf"), tmp.file("lin.pdf")}, "linearize");
  const std::string lin = testsupport::read_file(tmp.file("lin.pdf"));
  EXPECT_EQ(pdfsign::incremental_update_count(lin), 0);
  EXPECT_EQ(pdfsign::incremental_update_count(sign_more(lin)), 1);
}

// ---- agreement with pdfsig and openssl cms -verify --------------------------------

struct PdfsigSignature {
  std::string field;
  bool valid = false;
  std::optional<bool> total;
  std::string validation;
};

std::vector<PdfsigSignature> run_pdfsig(const std::string& path) {
  auto r = testsupport::run_command({"pdfsig", path});
  std::vector<PdfsigSignature> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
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
  if (!sig["byte_range"].is_array()) return std::nullopt;
  auto br = sig["byte_range"];
  const size_t a = br[0], b = br[1], c = br[2], d = br[3];
  std::string hex = pdf.substr(a + b, c - (a + b));
  std::string der;
  for (size_t i = 1; i + 1 < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      break;
    der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  testsupport::write_file(tmp.file("content"), pdf.substr(a, b) + pdf.substr(c, d));
  testsupport::write_file(tmp.file("sig.der"), der);
  std::vector<std::string> argv = {"openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                                   tmp.file("sig.der"), "-out", "/dev/null"};
  // A document time-stamp carries its content (the TSTInfo); openssl checks
  // the token's signature over it, the report also its imprint of the ranges.
  if (sig["sub_filter"] != "ETSI.RFC3161") argv.insert(argv.end() - 2, {"-content", tmp.file("content")});
  auto r = testsupport::run_command(argv);
  return r.exit_code == 0;
}

// Disagreements that are understood, by "file : field". Each says which side
// is right and why; an entry that no longer disagrees fails the test too, so
// the list stays true.
const char* const UNSIGNED_BYTES =
    "pdfsig verifies the CMS over whatever ranges the /ByteRange names and calls it valid; the report says "
    "invalid because the ranges leave more unsigned than the signature value, bytes a reader would see without "
    "anything vouching for them; the stricter verdict is the safe one";
const char* const DOCUMENT_TIMESTAMP =
    "a document time-stamp (ETSI.RFC3161): pdfsig 22.12 does not check those (\"Signature has not yet been "
    "verified.\"); openssl verifies the token and the report its imprint over the ranges, both ok";
const std::map<std::string, std::string> EXPLAINED = {
    {"pyhanko/coverage-anomalies/one-byterange.pdf : Sig1", UNSIGNED_BYTES},
    {"pyhanko/coverage-anomalies/signature-gap-too-big.pdf : Sig1", UNSIGNED_BYTES},
    {"pyhanko/coverage-anomalies/weird-byterange.pdf : Sig1", UNSIGNED_BYTES},
    {"pyhanko/pades-lta-dss-indirect-arrs-test.pdf : Timestamp-977301ad-bec9-4cae-a0cd-f6a674c6e465",
     DOCUMENT_TIMESTAMP},
    {"pyhanko/pades-lta-dss-indirect-arrs-test-2.pdf : Timestamp-977301ad-bec9-4cae-a0cd-f6a674c6e465",
     DOCUMENT_TIMESTAMP},
    {"pyhanko/sig-with-ski-sid.pdf : Sig1",
     "the signer is named by its subject key identifier; pdfsig 22.12 finds no certificate that way "
     "(\"Unknown Validation Failure\", no common name), OpenSSL does and verifies it: ok is right"},
};

TEST(VerifyAgreement, CorpusAndOwnOutputsAgreeWithPdfsigAndOpenssl) {
  std::vector<std::pair<std::string, std::string>> inputs;  // label, bytes
  const std::filesystem::path corpus = QUELVAR_PDF_CORPUS;
  if (std::filesystem::is_directory(corpus)) {
    std::vector<std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(corpus))
      if (e.path().extension() == ".pdf") files.push_back(e.path().lexically_relative(corpus).string());
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      std::string bytes = testsupport::read_file((corpus / f).string());
      if (bytes.find("/ByteRange") != std::string::npos) inputs.emplace_back(f, bytes);
    }
  }
  // Our own outputs and tampered copies of them.
  TsaProcess tsa;
  pdf::TsaClient client(tsa.url());
  client.set_local_policy(true, 5099);  // the test service listens on loopback
  const std::string one = sign_more(make_test_pdf());
  const std::string two = sign_more(sign_more(make_test_pdf(1, true), false, &client), false, nullptr,
                                    {315, 100, 565, 158});
  inputs.emplace_back("own: one signature", one);
  inputs.emplace_back("own: two signatures, xref streams, time-stamp", two);
  inputs.emplace_back("own: certified", sign_more(make_test_pdf(), true));
  std::string tampered = one;
  tampered[11] ^= 0x01;
  inputs.emplace_back("own: one byte changed in a signed range", tampered);
  const long long n = next_object(one);
  auto [page_num, page_dict] = page_with(one, "/Contents", std::to_string(n) + " 0 R");
  inputs.emplace_back("own: page content changed by a later update",
                      append_update(one, {{page_num, page_dict},
                                          {int(n), "<< /Length 22 >>\nstream\nBT /F1 40 Tf (X) Tj ET\nendstream"}}));

  testsupport::TempDir tmp;
  std::ostringstream table;
  table << "| File | Field | integrity | pdfsig | openssl cms | coverage | pdfsig coverage | agrees |\n"
        << "|---|---|---|---|---|---|---|---|\n";
  std::set<std::string> disagreeing;
  size_t compared = 0;
  for (auto& [label, bytes] : inputs) {
    const std::string path = tmp.file("input.pdf");
    testsupport::write_file(path, bytes);
    ordered_json report;
    try {
      report = pdf_signature_report(bytes);
    } catch (const VerifyRefused& e) {
      table << "| " << label << " | | refused: " << e.what() << " | | | | | |\n";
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
      std::string why;
      if (!p) why = "pdfsig does not list the field";
      else if (p->valid != ours_ok) why = "integrity vs pdfsig";
      else if (ssl && *ssl != ours_ok) why = "integrity vs openssl";
      else if (p->total && *p->total != whole) why = "coverage vs pdfsig";
      const std::string key = label + " : " + field;
      if (!why.empty()) disagreeing.insert(key);
      ++compared;
      table << "| " << label << " | " << field << " | " << s["integrity"].get<std::string>() << " | "
            << (p ? p->validation : "-") << " | " << (ssl ? (*ssl ? "ok" : "fails") : "-") << " | "
            << (s["coverage"].is_string() ? s["coverage"].get<std::string>() : "-") << " | "
            << (p && p->total ? (*p->total ? "total" : "not total") : "-") << " | "
            << (why.empty() ? "yes" : EXPLAINED.count(key) ? "explained: " + EXPLAINED.at(key) : "NO: " + why)
            << " |\n";
    }
  }
  std::ofstream(output_dir() + "/verify-agreement.md") << table.str();
  EXPECT_GT(compared, 5u);
  for (auto& key : disagreeing) EXPECT_TRUE(EXPLAINED.count(key)) << "unexplained disagreement: " << key;
  if (std::filesystem::is_directory(corpus)) {
    for (auto& [key, why] : EXPLAINED) EXPECT_TRUE(disagreeing.count(key)) << "no longer disagrees: " << key;
  }
  std::cout << table.str();
}

}  // namespace
}  // namespace quelvar::pdftest
