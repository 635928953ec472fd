// Time-stamps from the test service: a granted token is embedded and
// verifies against the service's CA; every failure is a TsaError whose text
// the helper's message rules read as a time-stamp or network failure.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>

#include "helper/token/messages.hpp"
#include "pdf_support.hpp"
#include "tsa_process.hpp"

namespace quelvar::pdftest {
namespace {

using namespace std::chrono_literals;

TEST(PdfTsa, EmbedsAVerifiableTimeStampToken) {
  TsaProcess tsa;
  pdf::TsaClient client(tsa.url());
  client.set_local_policy(true, 5099);  // the test service listens on loopback
  const std::string input = make_test_pdf(1, true);
  auto doc = pdf::Document::open(input);
  KeySigner signer(test_cert());
  pdf::SignatureMeta meta{"Sig_1", "Firma digital", "Argentina", false};
  pdf::SignedPdf out;
  pdf::sign_document(*doc, meta, signer, &client, nullptr, {"Sig_1", 0, {315, 30, 565, 88}}, out);
  const std::string bytes = out.bytes();
  EXPECT_EQ(validate_signed(output_dir() + "/timestamped.pdf", bytes, 1, tsa.ca_file()), "");
  auto sigs = find_signatures(bytes);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_FALSE(sigs[0].timestamp_token.empty());
}

TEST(PdfTsa, FailuresNameTheTimeStampAndTheCause) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: nobody listens
    std::vector<const char*> words;
  };
  const std::vector<Case> cases = {
      {"refusal", "--refuse", {"refused", "status 2"}},
      {"garbage", "--garbage", {"not a time-stamp response"}},
      {"wrong nonce", "--wrong-nonce", {"nonce", "nonce mismatch"}},
      {"broken token signature", "--bad-signature", {"signature does not verify", "signature failure"}},
      {"non-critical key usage", "--weak-eku", {"lacks a critical timeStamping extended key usage"}},
      {"hang", "--hang", {"timed out"}},
      {"nobody listening", nullptr, {"connection refused"}},
  };
  KeySigner signer(test_cert());
  const std::string input = make_test_pdf(1);
  auto doc = pdf::Document::open(input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TsaProcess> tsa;
    std::string url;
    if (c.mode) {
      tsa = std::make_unique<TsaProcess>(c.mode);
      url = tsa->url();
    } else {
      url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/";
    }
    pdf::TsaClient client(url);
    client.set_timeouts(1000ms, 1500ms);
    client.set_local_policy(true, 5099);
    pdf::SignedPdf out;
    const auto start = std::chrono::steady_clock::now();
    // An error left in this thread's OpenSSL queue by earlier, unrelated
    // work must not be reported as the time-stamp's cause.
    ERR_raise(ERR_LIB_DSO, 103);
    try {
      pdf::sign_document(*doc, {"Sig_2", "", "", false}, signer, &client, nullptr, {"Sig_2", 0, {0, 0, 10, 10}}, out);
      ADD_FAILURE() << "signed without a time-stamp";
    } catch (const pdf::TsaError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("TSA timestamp request"), std::string::npos) << text;
      for (const char* w : c.words) EXPECT_NE(text.find(w), std::string::npos) << text;
      EXPECT_EQ(text.find("DSO"), std::string::npos) << text;
      EXPECT_TRUE(token::_looks_like_network_or_tsa(token::lowered(text))) << text;
      EXPECT_FALSE(token::_looks_like_token_gone(token::lowered(text))) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(out.update.empty());
  }
}

TEST(PdfTsa, UrlsThatCannotBeUsedAreRefusedAtSetUp) {
  for (const char* url : {"ftp://tsa.example/", "timestamp.example", "http://", "http://host:port/",
                          "http://bad host/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(pdf::TsaClient{url}, pdf::TsaError);
  }
  EXPECT_NO_THROW(pdf::TsaClient{"https://user:pw@tsa.example:8443/ts?x=1"});
}

TEST(PdfTsa, AnUnresolvableHostSaysSo) {
  pdf::TsaClient client("http://quelvar-no-such-host.invalid/");
  client.set_timeouts(2000ms, 3000ms);
  try {
    client.timestamp("data");
    FAIL();
  } catch (const pdf::TsaError& e) {
    EXPECT_NE(std::string(e.what()).find("resolve"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quelvar::pdftest
