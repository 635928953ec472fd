// Time-stamps from the test service: a granted token is embedded and
// verifies against the service's CA; every failure is a TsaError whose text
// the helper's message rules read as a time-stamp or network failure.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include <thread>

#include "helper/token/messages.hpp"
#include "pdf_support.hpp"
#include "support/loopback_proxy.hpp"
#include "support/testsupport.hpp"
#include "tsa_process.hpp"

namespace quelvar::pdftest {
namespace {

using namespace std::chrono_literals;

TEST(PdfTsa, EmbedsAVerifiableTimeStampToken) {
  TsaProcess tsa;
  pdf::TsaClient client(tsa.url());
  client.set_local_policy(true, 5099);  // the test service listens on loopback
  // Kept in a named variable that outlives doc, because the Document reads these bytes in place.
  const std::string input = make_test_pdf(1, true);
  auto doc = pdf::Document::open(input);
  KeySigner signer(test_cert());
  pdf::SignatureMeta meta{"Sig_1", "Firma digital", "Argentina", false};
  pdf::SignedPdf out;
  // Passing the client is what asks for a time-stamp. The null after it is the stamp style, so
  // only the token sets this output apart from a plain signature.
  pdf::sign_document(*doc, meta, signer, &client, nullptr, {"Sig_1", 0, {315, 30, 565, 88}}, out);
  const std::string bytes = out.bytes();
  // The service writes its CA into its own directory, so the token is verified against the CA of
  // this very run.
  EXPECT_EQ(validate_signed(output_dir() + "/timestamped.pdf", bytes, 1, tsa.ca_file()), "");
  auto sigs = find_signatures(bytes);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_FALSE(sigs[0].timestamp_token.empty());
}

// One document and one signer serve all the cases, so the test also relies on a failed signing
// leaving both fit for the next attempt. A case passes only if every one of its words appears in
// the error text.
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
    // Declared outside the branch so that the service lives until the end of the iteration. It
    // stays null in the case where nobody listens.
    std::unique_ptr<TsaProcess> tsa;
    std::string url;
    if (c.mode) {
      tsa = std::make_unique<TsaProcess>(c.mode);
      url = tsa->url();
    } else {
      url = "http://127.0.0.1:" + std::to_string(unused_port()) + "/";
    }
    pdf::TsaClient client(url);
    // Short limits keep the hanging service from stalling the test: at 1.5 s at the longest, its
    // case still ends well inside the 5 s checked below.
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
      // DSO is the library of the error raised above, so finding it here would mean that a stale
      // queue entry had leaked into the message.
      EXPECT_EQ(text.find("DSO"), std::string::npos) << text;
      // The message rules work on lowercased text. The failure must be read as a network or
      // time-stamp problem and not as a removed token, which would give the user the wrong advice.
      EXPECT_TRUE(token::_looks_like_network_or_tsa(token::lowered(text))) << text;
      EXPECT_FALSE(token::_looks_like_token_gone(token::lowered(text))) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A failed time-stamp must leave no partial update behind that a caller could take for a
    // signed document.
    EXPECT_TRUE(out.update.empty());
  }
}

TEST(PdfTsa, UrlsThatCannotBeUsedAreRefusedAtSetUp) {
  for (const char* url : {"ftp://tsa.example/", "timestamp.example", "http://", "http://host:port/",
                          "http://bad host/"}) {
    SCOPED_TRACE(url);
    // The braces matter: with parentheses the statement would declare a new variable called url
    // instead of building a client from the string.
    EXPECT_THROW(pdf::TsaClient{url}, pdf::TsaError);
  }
  EXPECT_NO_THROW(pdf::TsaClient{"https://user:pw@tsa.example:8443/ts?x=1"});
}

// The .invalid top-level domain is reserved and never resolves, so the lookup fails whatever
// network the test runs on.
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

namespace ts = quelvar::testsupport;

// The test service behind TLS (tools/windows/tls-forward.py) with a server
// certificate whose subjectAltName is `san`, issued by `ca_dir`'s CA.
class TlsFront {
 public:
  // Makes a key and a request, has the given CA sign it, then starts the forwarder on the result.
  // The forwarder reports its port through a file, so the object is usable as soon as the
  // constructor returns.
  TlsFront(const ts::TempDir& ca_dir, const std::string& name, const std::string& san, int target_port) {
    const std::string key = dir_.file(name + ".key"), csr = dir_.file(name + ".csr"), pem = dir_.file(name + ".pem"),
                      ext = dir_.file(name + ".ext");
    ts::run_checked(
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name},
        "openssl req");
    // The names go into an extension file because openssl x509 -req does not copy extensions from
    // the request unless told to.
    ts::write_file(ext, "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
    ts::run_checked({"openssl", "x509", "-req", "-in", csr, "-CA", ca_dir.file("ca.pem"), "-CAkey",
                     ca_dir.file("ca.key"), "-set_serial", "7", "-days", "2", "-extfile", ext, "-out", pem},
                    "openssl x509 -req");
    forward_ = std::make_unique<ts::HelperProcess>(
        "/usr/bin/python3", std::map<std::string, std::string>{}, std::string{},
        std::vector<std::string>{QUELVAR_SOURCE_DIR "/tools/windows/tls-forward.py", pem, key,
                                 std::to_string(target_port), dir_.file("port")});
    // Waits at most 500 times 10 ms, about 5 s, for the forwarder to write its port.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_.file("port")); ++i) std::this_thread::sleep_for(10ms);
    port_ = std::stoi(ts::read_file(dir_.file("port")));
  }
  // Names the server by address, so the client has to match an IP entry of the certificate and not
  // a DNS one.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/tsa"; }
  int port() const { return port_; }

 private:
  // Declared before forward_ and so destroyed after it: the key and certificate files outlast the
  // process object that uses them.
  ts::TempDir dir_;
  std::unique_ptr<ts::HelperProcess> forward_;
  int port_ = 0;
};

// The time-stamp client goes through the proxy the environment names
// (http_proxy, https_proxy; no_proxy passes it by): a forward request for
// http, a CONNECT tunnel for https, where the server is verified against
// the trusted roots, by its address when the URL names one.
TEST(PdfTsa, GoesThroughTheSystemsProxy) {
  TsaProcess tsa;
  ts::LoopbackProxy proxy;
  ts::TempDir ca;
  ts::run_checked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.file("ca.key"), "-out",
                   ca.file("ca.pem"), "-days", "2", "-subj", "/CN=Quelvar Prueba CA de servidores", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
                  "openssl req -x509");
  // Both fronts lead to the same service and share a CA. They differ in the certificate's name
  // alone, so a refusal of the second can only come from the name check.
  TlsFront by_address(ca, "127.0.0.1", "IP:127.0.0.1", tsa.port());
  TlsFront by_name_only(ca, "localhost", "DNS:localhost", tsa.port());

  ts::ScopedEnv http_proxy("http_proxy", proxy.url()), https_proxy("https_proxy", proxy.url());
  ts::ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  ts::ScopedEnv roots("SSL_CERT_FILE", ca.file("ca.pem"));
  // Builds a new client for each call, so a change to the environment between calls takes effect
  // whenever the client reads it.
  const auto stamp = [](const std::string& url) {
    pdf::TsaClient client(url);
    client.set_local_policy(true, 5099);  // the test services listen on loopback
    client.set_timeouts(5000ms, 10000ms);
    return client.timestamp("signature value");
  };

  EXPECT_FALSE(stamp(tsa.url()).empty());
  EXPECT_FALSE(stamp(by_address.url()).empty());
  try {
    stamp("https://127.0.0.1:" + std::to_string(by_name_only.port()) + "/tsa");
    ADD_FAILURE() << "a certificate for another name was accepted";
  } catch (const pdf::TsaError& e) {
    EXPECT_NE(std::string(e.what()).find("the service's certificate was refused"), std::string::npos) << e.what();
  }
  // The list follows the order of the calls above. For https the proxy sees just host and port,
  // and the refused server is listed too, since the tunnel opens before the TLS handshake shows
  // its certificate.
  const std::vector<std::string> expected = {"POST http://127.0.0.1:" + std::to_string(tsa.port()) + "/tsa HTTP/1.1",
                                             "CONNECT 127.0.0.1:" + std::to_string(by_address.port()) + " HTTP/1.1",
                                             "CONNECT 127.0.0.1:" + std::to_string(by_name_only.port()) + " HTTP/1.1"};
  EXPECT_EQ(proxy.requests(), expected);

  {
    ts::ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);  // the system's roots do not hold the test CA
    try {
      stamp(by_address.url());
      ADD_FAILURE() << "a server of an untrusted CA was accepted";
    } catch (const pdf::TsaError& e) {
      EXPECT_NE(std::string(e.what()).find("the service's certificate was refused"), std::string::npos) << e.what();
    }
  }
  {
    ts::ScopedEnv bypass("no_proxy", "127.0.0.1");
    EXPECT_FALSE(stamp(tsa.url()).empty());
  }
  EXPECT_EQ(proxy.requests().size(), expected.size() + 1);  // the untrusted one; no_proxy went direct
}

}  // namespace
}  // namespace quelvar::pdftest
