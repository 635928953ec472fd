// POST /verify-pdf through the real helper binary: its guards (Origin check,
// its own rate budget, the PDF-signing layer and only that), and its replies.
#include <gtest/gtest.h>

#include <thread>

#include "../integration/http_fixture.hpp"
#include "pdf_support.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace quelvar::itest {
namespace {

using nlohmann::json;

// Signs once per process and hands out copies, since the tests post this file dozens of times.
// There is no time-stamp client and no stamp style, so the signature needs no network.
std::string signed_pdf() {
  static const std::string pdf = [] {
    const std::string input = pdftest::make_test_pdf();  // the Document reads it in place
    auto doc = pdf::Document::open(input);
    static pdftest::KeySigner signer(pdftest::test_cert());
    pdf::SignatureMeta meta{"Sig_Http", "Firma digital", "Argentina", false};
    pdf::SignedPdf out;
    pdf::sign_document(*doc, meta, signer, nullptr, nullptr, {"Sig_Http", 0, {315, 30, 565, 88}}, out);
    return out.bytes();
  }();
  return pdf;
}

// An empty origin sends no Origin header at all, which the helper treats differently from a
// foreign one. The part name can be changed to post a good file under a name the endpoint does not
// look for.
httplib::Result post_verify(httplib::Client& c, const std::string& origin_value, const std::string& pdf,
                            const std::string& part = "file") {
  httplib::MultipartFormDataItems items{{part, pdf, "contrato.pdf", "application/pdf"}};
  httplib::Headers h;
  if (!origin_value.empty()) h = origin(origin_value);
  return c.Post("/verify-pdf", h, items);
}

TEST(VerifyPdfHttp, RepliesForEachKindOfUpload) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("plain.pdf"), signed_pdf());
  // The first password is the one needed to open the file. An owner password alone would leave it
  // readable without one.
  testsupport::run_checked({"qpdf", "--encrypt", "secret", "owner", "256", "--", tmp.file("plain.pdf"),
                            tmp.file("locked.pdf")},
                           "encrypt");
  // No token layer at all: the report needs none.
  auto h = start_helper({{"HELPER_TEST_MISSING_LAYERS", "pkcs11"}});
  auto c = client();
  struct Case {
    const char* what;
    std::string pdf;
    std::string part;
    int status;
    std::string error;  // empty: a report
    std::string error_code;
  };
  // The upload without a file part still carries a valid signed PDF, so its 400 can come only from
  // the part's name.
  const std::vector<Case> cases = {
      {"signed", signed_pdf(), "file", 200, "", ""},
      {"unsigned", pdftest::make_test_pdf(), "file", 200, "", ""},
      {"no file part", signed_pdf(), "documento", 400, "Sin archivo", ""},
      {"encrypted", testsupport::read_file(tmp.file("locked.pdf")), "file", 400,
       "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.", "pdf_encrypted"},
      {"not a PDF", "hola", "file", 400,
       "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.", "pdf_unreadable"},
  };
  for (const auto& k : cases) {
    auto r = post_verify(c, kAllowed, k.pdf, k.part);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    expect_cors_for(*r, kAllowed);
    expect_security_headers(*r);
    json j = json_of(r);
    if (k.error.empty()) {
      EXPECT_EQ(j["ok"], true) << k.what;
      EXPECT_TRUE(j["revisions"].is_number_integer()) << k.what;
      EXPECT_TRUE(j["signatures"].is_array()) << k.what;
    } else {
      EXPECT_EQ(j["ok"], false) << k.what;
      EXPECT_EQ(j["error"], k.error) << k.what;
      if (!k.error_code.empty()) {
        EXPECT_EQ(j["error_code"], k.error_code) << k.what;
      }
    }
  }
  // The loop checks just the shape of a report. This request checks its content against the one
  // signature that signed_pdf() makes.
  auto r = post_verify(c, kAllowed, signed_pdf());
  ASSERT_TRUE(r);
  json s = json_of(r)["signatures"][0];
  EXPECT_EQ(s["field"], "Sig_Http");
  EXPECT_EQ(s["integrity"], "ok");
  EXPECT_EQ(s["coverage"], "whole");
  EXPECT_EQ(s["trust"], "not_checked");
  EXPECT_EQ(s["signer"]["fingerprint"], pdftest::test_cert().fingerprint);
  // Only POST is served.
  auto get = c.Get("/verify-pdf", origin(kAllowed));
  ASSERT_TRUE(get);
  EXPECT_TRUE(get->status == 404 || get->status == 405) << get->status;
}

// A file of about 100 KiB whose cross-reference stream declares 10^7
// entries, three at once: refused as unreadable, the helper's peak memory
// within the file's bytes.
TEST(VerifyPdfHttp, CrossReferenceTheFileCannotBackIsRefusedWithinItsBytes) {
  const std::string bomb = pdftest::make_xref_bomb(10'000'000);
  auto h = start_helper({{"HELPER_TEST_MISSING_LAYERS", "pkcs11"}});
  auto warm = client();
  // An ordinary request first, so that the baseline already includes what a normal verification
  // costs and the later difference belongs to the hostile files.
  ASSERT_TRUE(post_verify(warm, kAllowed, signed_pdf()));
  const size_t peak_before = pdftest::peak_rss_of(h->pid());
  std::vector<std::thread> uploads;
  // Each thread writes only its own element, so no lock is needed. A request that gets no reply
  // leaves its status at 0, which fails the check after the join.
  std::vector<int> statuses(3, 0);
  std::vector<std::string> codes(3);
  for (size_t i = 0; i < 3; ++i)
    uploads.emplace_back([&, i] {
      auto c = client();
      auto r = post_verify(c, kAllowed, bomb);
      if (!r) return;
      statuses[i] = r->status;
      codes[i] = json::parse(r->body, nullptr, false).value("error_code", "");
    });
  for (auto& t : uploads) t.join();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[i], 400) << i;
    EXPECT_EQ(codes[i], "pdf_unreadable") << i;
  }
  // Allows three times the file's size for each of the three uploads, plus 64 MiB of slack. With a
  // file of 100 KiB that is about 65 MiB, while a table of 10^7 entries at just 8 bytes each would
  // take 80 MB for a single upload.
  EXPECT_LT(pdftest::peak_rss_of(h->pid()), peak_before + 3 * (3 * bomb.size()) + (size_t{64} << 20));
}

TEST(VerifyPdfHttp, GuardsOriginItsOwnRateBudgetAndThePdfLayer) {
  auto h = start_helper({{"HELPER_TEST_MISSING_LAYERS", "pkcs11"}});
  auto c = client();
  // A foreign page is refused and uses no slot of the budget.
  for (int i = 0; i < 3; ++i) {
    auto r = post_verify(c, kForeign, signed_pdf());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    expect_no_cors(*r);
  }
  // The budget is 30 requests. Had the three foreign ones counted, the 28th of these would already
  // be refused.
  for (int i = 0; i < 30; ++i) {
    auto r = post_verify(c, kAllowed, signed_pdf());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << i;
  }
  // No Origin passes the check, on a budget of its own.
  auto no_origin = post_verify(c, "", signed_pdf());
  ASSERT_TRUE(no_origin);
  EXPECT_EQ(no_origin->status, 200);
  // The 31st request from the allowed origin. The one without an Origin passed just before it,
  // when this budget was already spent, which shows that the two are counted apart.
  auto limited = post_verify(c, kAllowed, signed_pdf());
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(json_of(limited)["error"], "Demasiados intentos. Esperá 1 minuto y probá de nuevo.");
  // /sign-pdf keeps its own budget: it reaches its component guard.
  httplib::MultipartFormDataItems items{{"file", signed_pdf(), "a.pdf", "application/pdf"}};
  // With the allowed origin's verify budget spent, a shared one would answer 429. The 503 comes
  // from the missing token layer, so the request got past the rate check.
  auto sign = c.Post("/sign-pdf", origin(kAllowed), items);
  ASSERT_TRUE(sign);
  EXPECT_EQ(sign->status, 503);

  // Without the PDF-signing layer: 503 naming it alone.
  h.reset();
  // The old helper is destroyed first because the assignment alone would start the new one while
  // the old still ran, and the client c goes on using the same address for both.
  h = start_helper({{"HELPER_TEST_MISSING_LAYERS", "pdfsign"}});
  auto r = post_verify(c, kAllowed, signed_pdf());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  const std::string error = json_of(r)["error"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error.rfind("Componentes no disponibles: ", 0), 0u) << error;
  EXPECT_NE(error.find("(firma PDF)"), std::string::npos) << error;
  EXPECT_EQ(error.find("(token driver)"), std::string::npos) << error;
}

}  // namespace
}  // namespace quelvar::itest
