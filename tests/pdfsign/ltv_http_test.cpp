// POST /sign-pdf with a `level` through the real helper binary, on a test
// PKI per test (root -> intermediate -> signer and TSA) whose OCSP responder
// (`openssl ocsp`) and caIssuers/CRL server listen on loopback. Each output
// is checked after the responders are gone: pdfsig, qpdf --check, every
// embedded OCSP answer with `openssl ocsp`, and the independent validator's
// long-term profile from what the file carries.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <qpdf/QPDF.hh>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_support.hpp"
#include "helper/common/base64.hpp"
#include "helper/pdfsign/pdf/ltv.hpp"
#include "helper/pdfsign/verify.hpp"
#include "pdf_support.hpp"
#include "signing_http.hpp"
#include "support/loopback_proxy.hpp"
#include "support/testsupport.hpp"
#include "tsa_process.hpp"

namespace ts = quelvar::testsupport;
namespace st = quelvar::signtest;

extern char** environ;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void write_file(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A child process killed at destruction (or by stop()).
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool wait_for_port(int port) {
  for (int i = 0; i < 200; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(0, 100000);
    if (c.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// How the OCSP responder behaves: answers, is down, or signs its answers
// with a key of its own under the intermediate's name.
enum class Ocsp { up, down, forged };

// The test PKI and its loopback services: caIssuers and CRL on `port`, the
// OCSP responder on port + 1.
class Pki {
 public:
  Pki(bool revoke_signer, Ocsp ocsp) : port_(quelvar::pdftest::unused_port()) {
    const std::string script = QUELVAR_LTV_PKI_SCRIPT;
    ts::run_checked(
        {"env", std::string("REVOKE=") + (revoke_signer ? "1" : "0"), script, dir_.path(), std::to_string(port_)},
        "test PKI");
    files_.Get("/inter.der", [this](const httplib::Request&, httplib::Response& res) {
      ++issuer_requests_;
      res.set_content(read_file(file("inter.der")), "application/pkix-cert");
    });
    // A CRL issued when it is asked for, as a CA that issues them often
    // would: validators want revocation data newer than the signature.
    files_.Get("/root.crl", [this](const httplib::Request&, httplib::Response& res) {
      ++crl_requests_;
      ts::run_checked({"env", "DB=" + file("root-db"), "openssl", "ca", "-config", file("ca.cnf"), "-cert",
                       file("root.pem"), "-keyfile", file("root.key"), "-gencrl", "-out", file("root.crl.pem")},
                      "CRL");
      ts::run_checked({"openssl", "crl", "-in", file("root.crl.pem"), "-outform", "DER", "-out", file("root.crl")},
                      "CRL");
      res.set_content(read_file(file("root.crl")), "application/pkix-crl");
    });
    files_.bind_to_port("127.0.0.1", port_);
    server_ = std::thread([this] { files_.listen_after_bind(); });
    std::string signer = "inter";
    if (ocsp == Ocsp::forged) {
      signer = "rogue";
      ts::run_checked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("rogue.key"), "-out",
                       file("rogue.pem"), "-days", "30", "-subj", "/CN=Intermedia de Prueba LTV"},
                      "forged responder");
    }
    if (ocsp != Ocsp::down) {
      // Its log says "Received request" once per request.
      ocsp_ = std::make_unique<Child>(std::vector<std::string>{
          "sh", "-c",
          "exec openssl ocsp -index \"$1\" -port \"$2\" -rsigner \"$3\" -rkey \"$4\" -CA \"$5\" -ignore_err "
          ">\"$6\" 2>&1",
          "ocsp", file("inter-db/index.txt"), std::to_string(port_ + 1), file(signer + ".pem"), file(signer + ".key"),
          file("inter.pem"), file("ocsp.log")});
    }
    EXPECT_TRUE(wait_for_port(port_));
    if (ocsp != Ocsp::down) {
      EXPECT_TRUE(wait_for_port(port_ + 1));
    }
  }
  ~Pki() { stop(); }
  // No network from here on: validation uses only what the file carries.
  void stop() {
    if (ocsp_) ocsp_->stop();
    files_.stop();
    if (server_.joinable()) server_.join();
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The requests each service answered so far.
  int ocsp_requests() const {
    const std::string log = read_file(file("ocsp.log"));
    int n = 0;
    for (size_t at = log.find("Received request"); at != std::string::npos; at = log.find("Received request", at + 1))
      ++n;
    return n;
  }
  int crl_requests() const { return crl_requests_; }
  int issuer_requests() const { return issuer_requests_; }
  ts::IssuedCert signer() const {
    ts::IssuedCert c;
    const std::string der = read_file(file("signer.der"));
    c.der.assign(der.begin(), der.end());
    c.cert_der_path = file("signer.der");
    c.cert_pem_path = file("signer.pem");
    c.key_pem_path = file("signer.pk8");
    return c;
  }

 private:
  ts::TempDir dir_;
  int port_;
  httplib::Server files_;
  std::thread server_;
  std::unique_ptr<Child> ocsp_;
  std::atomic<int> crl_requests_{0}, issuer_requests_{0};
};

// The upper-case hex SHA-1 of the last signature's /Contents, and the keys
// of the /DSS /VRI.
std::pair<std::string, std::vector<std::string>> vri_keys(const std::string& pdf) {
  QPDF q;
  q.processMemoryFile("out.pdf", pdf.data(), pdf.size());
  std::string contents;
  for (auto& o : q.getAllObjects())
    if (o.isDictionary() && o.getKey("/Type").isNameAndEquals("/Sig"))
      contents = o.getKey("/Contents").getStringValue();
  unsigned char md[20];
  SHA1(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), md);
  std::string hex;
  for (unsigned char b : md) {
    static const char* digits = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::vector<std::string> keys;
  QPDFObjectHandle vri = q.getRoot().getKey("/DSS").getKey("/VRI");
  if (vri.isDictionary())
    for (auto& k : vri.getKeys()) keys.push_back(k.substr(1));
  return {hex, keys};
}

// The streams of the output's /DSS /OCSPs.
std::vector<std::string> embedded_ocsps(const std::string& pdf) {
  QPDF q;
  q.processMemoryFile("out.pdf", pdf.data(), pdf.size());
  std::vector<std::string> out;
  QPDFObjectHandle ocsps = q.getRoot().getKey("/DSS").getKey("/OCSPs");
  if (ocsps.isArray())
    for (auto& s : ocsps.getArrayAsVector()) {
      auto data = s.getStreamData(qpdf_dl_generalized);
      out.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
  return out;
}

// The helper on SoftHSM2, with the PKI's root as its CA bundle and the
// loopback services allowed.
std::unique_ptr<ts::HelperProcess> start_helper(const Pki& pki) {
  return std::make_unique<ts::HelperProcess>(
      QUELVAR_HELPER_BIN, std::map<std::string, std::string>{{"HELPER_PKCS11_MODULES", ts::SoftHsm::module_path()},
                                                             {"QUELVAR_CA_BUNDLE", pki.file("root.pem")},
                                                             {"HELPER_TSA_ALLOW_LOOPBACK", "1"}});
}

httplib::Result post(const std::string& path, httplib::MultipartFormDataItems items) {
  httplib::Client client("127.0.0.1", 5099);
  client.set_read_timeout(60);
  return client.Post(path, {{"Origin", st::HELPER_ORIGIN}}, items);
}

// A one-page PDF signed at B-T by a helper with the PKI's signer on a token
// of its own; the helper keeps running for the test's further requests.
// `body` is "" on a failure.
struct SignedAtBT {
  ts::SoftHsm hsm;
  std::unique_ptr<ts::HelperProcess> helper;
  std::string body;

  SignedAtBT(const Pki& pki, const quelvar::pdftest::TsaProcess& tsa) {
    hsm.add_token("LTV");
    hsm.import("LTV", "123456", pki.signer(), "a1", "Firma");
    helper = start_helper(pki);
    if (!helper->wait_until_listening()) {
      ADD_FAILURE() << helper->output();
      return;
    }
    auto signed_pdf = post("/sign-pdf", {{"file", st::make_pdf(1), "a.pdf", "application/pdf"},
                                         st::text_part("pin", "123456"),
                                         st::text_part("tsa_url", tsa.url()),
                                         st::text_part("level", "B-T")});
    if (!signed_pdf || signed_pdf->status != 200) {
      ADD_FAILURE() << (signed_pdf ? signed_pdf->body : "no answer") << helper->output();
      return;
    }
    body = signed_pdf->body;
  }
};

// Gathering in this process, as the helper gathers: the PKI's root as the
// CA bundle, the loopback services allowed.
quelvar::pdf::LtvSources sources_of(const Pki& pki) {
  quelvar::pdf::LtvSources sources;
  sources.certs_der = quelvar::pdf::read_pem_bundle(pki.file("root.pem"));
  sources.allow_loopback = true;
  return sources;
}

struct LevelCase {
  const char* name;
  const char* asked;  // the form's `level`
  bool revoke_signer;
  Ocsp ocsp;
  const char* level;      // X-Quelvar-Level
  const char* reason;     // X-Quelvar-Level-Reason, "" for none
  const char* validator;  // what the independent validator says, "" when not run
  const char* log = "";   // what the helper's log says of the fetches
  bool blank_tsa = false;  // a `tsa_url` of blanks: no time-stamp service
};

const char* const VALID =
    "summary: INTACT:TRUSTED,TIMESTAMP_TOKEN<INTACT:TRUSTED>,EXTENDED_WITH_LTA_UPDATES,ACCEPTABLE_MODIFICATIONS";

class SignLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SignLevel, ReachesItsLevelAndValidatorsAgree) {
  SKIP_IF_NO_SOFTHSM();
  const LevelCase& c = GetParam();
  Pki pki(c.revoke_signer, c.ocsp);
  quelvar::pdftest::TsaProcess tsa("", pki.file("tsa"));
  ts::SoftHsm hsm;
  hsm.add_token("LTV");
  hsm.import("LTV", "123456", pki.signer(), "a1", "Firma");
  auto helper = start_helper(pki);
  ASSERT_TRUE(helper->wait_until_listening()) << helper->output();

  httplib::Client client("127.0.0.1", 5099);
  client.set_read_timeout(60);
  auto r = client.Post("/sign-pdf", {{"Origin", st::HELPER_ORIGIN}},
                       httplib::MultipartFormDataItems{{"file", st::make_pdf(1), "a.pdf", "application/pdf"},
                                                       st::text_part("pin", "123456"),
                                                       st::text_part("tsa_url", c.blank_tsa ? " " : tsa.url()),
                                                       st::text_part("level", c.asked)});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << helper->output();
  EXPECT_EQ(r->get_header_value("X-Quelvar-Level"), c.level) << helper->output();
  EXPECT_EQ(r->get_header_value("X-Quelvar-Level-Reason"), c.reason);
  const std::string exposed = r->get_header_value("Access-Control-Expose-Headers");
  EXPECT_TRUE(has(exposed, "X-Quelvar-Level")) << exposed;
  EXPECT_EQ(has(exposed, "X-Quelvar-Level-Reason"), *c.reason != '\0') << exposed;
  pki.stop();

  // The report says the level the file carries (trust stays the server's).
  const st::Reply report = st::post_form("/verify-pdf", {{"file", r->body, "firmado.pdf", "application/pdf"}}, 60);
  ASSERT_EQ(report.status, 200) << report.body;
  const auto& sigs = report.json_body["signatures"];
  ASSERT_EQ(sigs.size(), std::string(c.level) == "B-LTA" ? 2u : 1u) << report.body;
  EXPECT_EQ(sigs[0]["level"], c.level) << report.body;
  if (sigs.size() == 2) {
    EXPECT_TRUE(sigs[1]["level"].is_null()) << report.body;  // the document time-stamp
  }
  // Each answer the file carries for the signature, checked: the signer's
  // and the TSA's OCSP answers, the intermediate's CRL; a revoked signer's
  // answer checks and says so.
  const auto& revocation = sigs[0]["revocation"];
  if (std::string(c.level) == "B-LT" || std::string(c.level) == "B-LTA") {
    ASSERT_TRUE(revocation.is_object()) << report.body;
    EXPECT_EQ(revocation["vri"], true);
    EXPECT_TRUE(revocation["unanswered"].empty()) << revocation.dump();
    ASSERT_EQ(revocation["answers"].size(), 3u) << revocation.dump();
    for (const auto& a : revocation["answers"]) {
      EXPECT_EQ(a["valid"], true) << a.dump();
      const bool revoked_signer = c.revoke_signer && a["certificate"] == "Firmante LTV";
      EXPECT_EQ(a["status"], revoked_signer ? "revoked" : "good") << a.dump();
      EXPECT_EQ(a["revoked_at"].is_string(), revoked_signer) << a.dump();
      EXPECT_EQ(a["type"], a["certificate"] == "Intermedia de Prueba LTV" ? "crl" : "ocsp") << a.dump();
    }
  } else {
    EXPECT_TRUE(revocation.is_null()) << report.body;
  }

  const std::string out = quelvar::pdftest::output_dir() + "/ltv-" + c.name + ".pdf";
  write_file(out, r->body);
  write_file(out + ".root.pem", read_file(pki.file("root.pem")));  // to validate it again by hand
  const auto pdfsig = ts::run_command({"pdfsig", out});
  EXPECT_TRUE(has(pdfsig.output, "Signature is Valid.")) << pdfsig.output;
  const auto check = ts::run_command({"qpdf", "--check", out});
  EXPECT_EQ(check.exit_code, 0) << check.output;

  const std::vector<std::string> ocsps = embedded_ocsps(r->body);
  EXPECT_EQ(has(r->body, "/Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161"),
            std::string(c.level) == "B-LTA")
      << helper->output();
  if (std::string(c.level) == "B-LT" || std::string(c.level) == "B-LTA") {
    EXPECT_EQ(ocsps.size(), 2u);  // the signer's and the TSA's; the intermediate has a CRL
    const auto [contents_sha1, keys] = vri_keys(r->body);
    EXPECT_EQ(keys, std::vector<std::string>{contents_sha1});
    for (size_t i = 0; i < ocsps.size(); ++i) {
      const std::string f = out + ".ocsp" + std::to_string(i);
      write_file(f, ocsps[i]);
      const auto v = ts::run_command({"openssl", "ocsp", "-respin", f, "-CAfile", pki.file("root.pem"), "-verify_other",
                                      pki.file("inter.pem"), "-resp_text"});
      EXPECT_TRUE(has(v.output, "Response verify OK")) << v.output;
    }
  } else {
    EXPECT_TRUE(ocsps.empty());
    EXPECT_TRUE(has(helper->output(), c.log)) << helper->output();
  }

  const std::string validators = std::string(QUELVAR_PDF_CORPUS) + "/../validators/pyhanko";
  if (*c.validator && std::filesystem::exists(validators)) {
    const auto v = ts::run_command({"env", "PYTHONPATH=" + validators, "/usr/bin/python3", QUELVAR_LTV_VALIDATE, out,
                                    pki.file("root.pem"), "pades"});
    EXPECT_TRUE(has(v.output, c.validator)) << v.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SignLevel,
    ::testing::Values(LevelCase{"lt", "B-LT", false, Ocsp::up, "B-LT", "", VALID},
                      LevelCase{"lta", "B-LTA", false, Ocsp::up, "B-LTA", "", VALID},
                      LevelCase{"revoked", "B-LT", true, Ocsp::up, "B-LT", "", "summary: INTACT:REVOKED"},
                      LevelCase{"ocsp_down", "B-LTA", false, Ocsp::down, "B-T", "revocation_unavailable", "",
                                "OCSP de 'Firmante LTV': http://127.0.0.1:"},
                      LevelCase{"ocsp_forged", "B-LT", false, Ocsp::forged, "B-T", "revocation_unavailable", "",
                                "rechazada: la firma del respondedor no verifica con la cadena"},
                      LevelCase{"bt_without_tsa", "B-T", false, Ocsp::up, "B-B", "no_timestamp", "",
                                "pedido sin servicio de sello de tiempo: queda en B-B", true}),
    [](const ::testing::TestParamInfo<LevelCase>& row) { return std::string(row.param.name); });

// An archive renews a B-LTA document: the last time-stamp's validation
// data and a new document time-stamp; every earlier signature still
// validates from what the file carries. A PDF with no time-stamp has nothing
// to renew.
TEST(TimestampRenewal, AddsAValidatedDocumentTimeStamp) {
  SKIP_IF_NO_SOFTHSM();
  Pki pki(false, Ocsp::up);
  quelvar::pdftest::TsaProcess tsa("", pki.file("tsa"));
  ts::SoftHsm hsm;
  hsm.add_token("LTV");
  hsm.import("LTV", "123456", pki.signer(), "a1", "Firma");
  auto helper = start_helper(pki);
  ASSERT_TRUE(helper->wait_until_listening()) << helper->output();
  auto signed_pdf = post("/sign-pdf", {{"file", st::make_pdf(1), "a.pdf", "application/pdf"},
                                       st::text_part("pin", "123456"),
                                       st::text_part("tsa_url", tsa.url()),
                                       st::text_part("level", "B-LTA")});
  ASSERT_TRUE(signed_pdf);
  ASSERT_EQ(signed_pdf->get_header_value("X-Quelvar-Level"), "B-LTA") << helper->output();

  auto renewed = post("/timestamp-pdf", {{"file", signed_pdf->body, "firmado.pdf", "application/pdf"},
                                         st::text_part("tsa_url", tsa.url())});
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->status, 200) << renewed->body << helper->output();
  EXPECT_EQ(renewed->get_header_value("X-Quelvar-Level"), "B-LTA") << helper->output();
  EXPECT_EQ(renewed->body.compare(0, signed_pdf->body.size(), signed_pdf->body), 0);  // an incremental update
  auto nothing = post("/timestamp-pdf",
                      {{"file", st::make_pdf(1), "a.pdf", "application/pdf"}, st::text_part("tsa_url", tsa.url())});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->status, 400);
  EXPECT_TRUE(has(nothing->body, "no tiene un sello de tiempo para renovar")) << nothing->body;

  // The same gathering in this process (where the sanitizers watch it): the
  // renewed file's last time-stamp, its chain and answers, one more store.
  const auto last = quelvar::pdf::last_timestamp(renewed->body);
  ASSERT_TRUE(last);
  quelvar::pdf::LtvSources sources;
  sources.certs_der = quelvar::pdf::read_pem_bundle(pki.file("root.pem"));
  sources.allow_loopback = true;
  const auto data = quelvar::pdf::gather_validation_data(last->contents, sources, last->time);
  EXPECT_TRUE(data.complete) << data.reason;
  EXPECT_EQ(data.certs.size(), 3u);  // the TSA, the intermediate, the root
  quelvar::pdf::SignedPdf again{renewed->body, {}, {}};
  quelvar::pdf::append_dss_update(again, data, last->contents);
  EXPECT_GT(again.update.size(), 0u);
  pki.stop();

  const std::string out = quelvar::pdftest::output_dir() + "/ltv-renewed.pdf";
  write_file(out, renewed->body);
  const auto check = ts::run_command({"qpdf", "--check", out});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  const st::Reply report = st::post_form("/verify-pdf", {{"file", renewed->body, "r.pdf", "application/pdf"}}, 60);
  const auto& sigs = report.json_body["signatures"];
  ASSERT_EQ(sigs.size(), 3u) << report.body;
  EXPECT_EQ(sigs[0]["level"], "B-LTA") << report.body;
  for (const auto& sig : sigs) EXPECT_EQ(sig["integrity"], "ok") << report.body;
  const std::string validators = std::string(QUELVAR_PDF_CORPUS) + "/../validators/pyhanko";
  if (std::filesystem::exists(validators)) {
    const auto v = ts::run_command({"env", "PYTHONPATH=" + validators, "/usr/bin/python3", QUELVAR_LTV_VALIDATE, out,
                                    pki.file("root.pem"), "pades-lta"});
    EXPECT_TRUE(has(v.output, VALID)) << v.output;
  }
}

// The validation data is fetched through the system's proxy, as the
// time-stamp is: every OCSP and CRL request of a gathering passes the proxy.
TEST(SignLevel, FetchesGoThroughTheSystemsProxy) {
  SKIP_IF_NO_SOFTHSM();
  Pki pki(false, Ocsp::up);
  quelvar::pdftest::TsaProcess tsa("", pki.file("tsa"));
  const SignedAtBT signed_pdf(pki, tsa);
  ASSERT_FALSE(signed_pdf.body.empty());
  const auto last = quelvar::pdf::last_timestamp(signed_pdf.body);
  ASSERT_TRUE(last);

  ts::LoopbackProxy proxy;
  ts::ScopedEnv http_proxy("http_proxy", proxy.url());
  ts::ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  const auto data = quelvar::pdf::gather_validation_data(last->contents, sources_of(pki), last->time);
  EXPECT_TRUE(data.complete) << data.reason;
  EXPECT_FALSE(data.ocsps.empty());
  const auto seen = proxy.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& line : seen)
    EXPECT_EQ(line.rfind("http://127.0.0.1:", line.find(' ') + 1), line.find(' ') + 1) << line;
}

// The report checks each answer the file carries: an OCSP answer whose
// signature was tampered with after it was fetched is reported as not
// valid (the others still check), and the signature stays at B-T.
TEST(SignatureReport, TamperedOcspAnswerIsNotValid) {
  SKIP_IF_NO_SOFTHSM();
  Pki pki(false, Ocsp::up);
  quelvar::pdftest::TsaProcess tsa("", pki.file("tsa"));
  const SignedAtBT signed_pdf(pki, tsa);
  ASSERT_FALSE(signed_pdf.body.empty());
  const std::string& signed_body = signed_pdf.body;

  const auto last = quelvar::pdf::last_timestamp(signed_body);
  ASSERT_TRUE(last);
  auto data = quelvar::pdf::gather_validation_data(last->contents, sources_of(pki), last->time);
  ASSERT_TRUE(data.complete) << data.reason;
  ASSERT_EQ(data.ocsps.size(), 2u);
  pki.stop();
  // One digit of the signed producedAt (the answer's first GeneralizedTime):
  // the answer still reads, its responder's signature no longer verifies.
  std::string& answer = data.ocsps[0];
  const size_t produced_at = answer.find(std::string("\x18\x0f", 2));
  ASSERT_NE(produced_at, std::string::npos);
  char& second = answer[produced_at + 2 + 13];
  second = second == '0' ? '1' : '0';
  quelvar::pdf::SignedPdf tampered{signed_body, {}, {}};
  quelvar::pdf::append_dss_update(tampered, data, last->contents);
  const std::string file = tampered.bytes();

  const st::Reply report = st::post_form("/verify-pdf", {{"file", file, "a.pdf", "application/pdf"}}, 60);
  ASSERT_EQ(report.status, 200) << report.body;
  const auto& sig = report.json_body["signatures"][0];
  EXPECT_EQ(sig["integrity"], "ok") << report.body;
  EXPECT_EQ(sig["level"], "B-T") << report.body;
  const auto& answers = sig["revocation"]["answers"];
  ASSERT_EQ(answers.size(), 3u) << report.body;
  EXPECT_EQ(answers[0]["type"], "ocsp");
  EXPECT_EQ(answers[0]["valid"], false) << answers.dump();
  EXPECT_EQ(answers[0]["detail"], "la firma del respondedor no verifica con la cadena") << answers.dump();
  EXPECT_EQ(answers[1]["valid"], true) << answers.dump();
  EXPECT_EQ(answers[2]["valid"], true) << answers.dump();
  EXPECT_FALSE(sig["revocation"]["unanswered"].empty()) << report.body;  // the tampered answer's certificate

  // The same report in this process, where the sanitizers watch it.
  const auto here = quelvar::pdfsign::pdf_signature_report(file);
  EXPECT_EQ(nlohmann::json::parse(here["signatures"][0]["revocation"].dump()), sig["revocation"]);
}

// A batch of 20 at B-LT: every document reaches it, resultado.json says so,
// and each responder is asked once for the whole batch (the signer's and
// the TSA's OCSP answers, the intermediate's CRL), not once per document.
TEST(SignLevelBatch, TwentyDocumentsAskEachResponderOnce) {
  SKIP_IF_NO_SOFTHSM();
  Pki pki(false, Ocsp::up);
  quelvar::pdftest::TsaProcess tsa("", pki.file("tsa"));
  ts::SoftHsm hsm;
  hsm.add_token("LTV");
  hsm.import("LTV", "123456", pki.signer(), "a1", "Firma");
  auto helper = start_helper(pki);
  ASSERT_TRUE(helper->wait_until_listening()) << helper->output();

  const int probes = pki.ocsp_requests();  // the wait for its port
  constexpr int DOCUMENTS = 20;
  httplib::MultipartFormDataItems items{st::text_part("pin", "123456"), st::text_part("tsa_url", tsa.url()),
                                        st::text_part("level", "B-LT")};
  for (int i = 0; i < DOCUMENTS; ++i)
    items.push_back({"file", st::make_pdf(1), "d" + std::to_string(i) + ".pdf", "application/pdf"});
  auto r = post("/sign-pdf-batch", items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << helper->output();
  EXPECT_EQ(pki.ocsp_requests() - probes, 2) << helper->output();
  EXPECT_EQ(pki.crl_requests(), 1);
  EXPECT_LE(pki.issuer_requests(), 1);
  pki.stop();

  const st::Unzipped zip = st::unzip(r->body);
  ASSERT_EQ(zip.problem, "");
  const auto result = nlohmann::json::parse(zip.files.at("resultado.json"));
  ASSERT_EQ(result["signed"], DOCUMENTS) << result.dump(2);
  for (const auto& d : result["documents"]) {
    EXPECT_EQ(d["level"], "B-LT") << d.dump();
    EXPECT_FALSE(d.contains("level_reason")) << d.dump();
  }
  // The first and the last document, each with its own /VRI entry and the
  // answers fetched once, validate from what they carry.
  for (const char* name : {"firmado-d0.pdf", "firmado-d19.pdf"}) {
    const std::string& pdf = zip.files.at(name);
    const auto [contents_sha1, keys] = vri_keys(pdf);
    EXPECT_EQ(keys, std::vector<std::string>{contents_sha1}) << name;
    const std::string out = quelvar::pdftest::output_dir() + "/ltv-batch-" + name;
    write_file(out, pdf);
    const auto pdfsig = ts::run_command({"pdfsig", out});
    EXPECT_TRUE(has(pdfsig.output, "Signature is Valid.")) << pdfsig.output;
    const std::string validators = std::string(QUELVAR_PDF_CORPUS) + "/../validators/pyhanko";
    if (std::filesystem::exists(validators)) {
      const auto v = ts::run_command({"env", "PYTHONPATH=" + validators, "/usr/bin/python3", QUELVAR_LTV_VALIDATE, out,
                                      pki.file("root.pem"), "pades"});
      EXPECT_TRUE(has(v.output, VALID)) << name << ": " << v.output;
    }
  }
}

// The sealed endpoints sign at a level too: a PDF signed and sealed at
// B-LTA, then opened, co-signed at B-LT and sealed again; the headers say
// the level each reached, and the document inside carries both.
TEST(SignLevelSealed, SignAndEncryptThenCosignAtTheirLevels) {
  SKIP_IF_NO_SOFTHSM();
  Pki pki(false, Ocsp::up);
  quelvar::pdftest::TsaProcess tsa("", pki.file("tsa"));
  ts::SoftHsm hsm;
  hsm.add_token("LTV");
  hsm.import("LTV", "123456", pki.signer(), "a1", "Firma");
  auto helper = start_helper(pki);
  ASSERT_TRUE(helper->wait_until_listening()) << helper->output();
  const std::string signer_der = read_file(pki.file("signer.der"));
  const std::string recipients =
      nlohmann::json::array({{{"cert_der_b64", quelvar::common::base64_encode(signer_der)}}}).dump();

  auto sealed = post("/sign-and-encrypt", {{"file", st::make_pdf(1), "a.pdf", "application/pdf"},
                                           st::text_part("pin", "123456"),
                                           st::text_part("tsa_url", tsa.url()),
                                           st::text_part("recipients_json", recipients),
                                           st::text_part("level", "B-LTA")});
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->status, 200) << sealed->body << helper->output();
  EXPECT_EQ(sealed->get_header_value("X-Quelvar-Level"), "B-LTA") << helper->output();
  EXPECT_FALSE(sealed->has_header("X-Quelvar-Level-Reason"));

  auto cosigned =
      post("/decrypt-sign-encrypt", {{"file", sealed->body, "a.pdf.signed.encbox", "application/octet-stream"},
                                     st::text_part("pin", "123456"),
                                     st::text_part("tsa_url", tsa.url()),
                                     st::text_part("extra_recipients_json", recipients),
                                     st::text_part("level", "B-LT")});
  ASSERT_TRUE(cosigned);
  ASSERT_EQ(cosigned->status, 200) << cosigned->body << helper->output();
  EXPECT_EQ(cosigned->get_header_value("X-Quelvar-Level"), "B-LT") << helper->output();
  pki.stop();

  auto opened = post("/decrypt", {{"file", cosigned->body, "cofirmado.encbox", "application/octet-stream"},
                                  st::text_part("pin", "123456")});
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const st::Reply report = st::post_form("/verify-pdf", {{"file", opened->body, "a.pdf", "application/pdf"}}, 60);
  const auto& sigs = report.json_body["signatures"];
  ASSERT_EQ(sigs.size(), 3u) << report.body;  // the signature, its document time-stamp, the co-signature
  EXPECT_EQ(sigs[0]["level"], "B-LTA") << report.body;
  EXPECT_EQ(sigs[2]["level"], "B-LT") << report.body;
  const std::string out = quelvar::pdftest::output_dir() + "/ltv-cosigned.pdf";
  write_file(out, opened->body);
  const auto check = ts::run_command({"qpdf", "--check", out});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  const std::string validators = std::string(QUELVAR_PDF_CORPUS) + "/../validators/pyhanko";
  if (std::filesystem::exists(validators)) {
    const auto v = ts::run_command({"env", "PYTHONPATH=" + validators, "/usr/bin/python3", QUELVAR_LTV_VALIDATE, out,
                                    pki.file("root.pem"), "pades"});
    EXPECT_TRUE(has(v.output, "summary: INTACT:TRUSTED,TIMESTAMP_TOKEN<INTACT:TRUSTED>")) << v.output;
  }
}

// A level the endpoint cannot give is refused before the token, never
// dropped unsaid.
TEST(SignLevelForm, LevelsRefusedBeforeTheToken) {
  auto helper = std::make_unique<ts::HelperProcess>(QUELVAR_HELPER_BIN);
  ASSERT_TRUE(helper->wait_until_listening()) << helper->output();
  const struct {
    const char* path;
    const char* level;
    const char* says;
  } rows[] = {{"/sign-pdf", "B-X", "Nivel de firma inválido"},
              {"/sign-pdf", "b-lt", "Nivel de firma inválido"},
              {"/sign-pdf-batch", "LTA", "Nivel de firma inválido"},
              {"/sign-and-encrypt", "B-T-LT", "Nivel de firma inválido"},
              {"/decrypt-sign-encrypt", "b-b", "Nivel de firma inválido"}};
  for (const auto& row : rows) {
    const st::Reply r = st::post_form(row.path,
                                      {{"file", st::make_pdf(1), "a.pdf", "application/pdf"},
                                       st::text_part("pin", "123456"),
                                       st::text_part("recipients_json", "[{}]"),
                                       st::text_part("level", row.level)},
                                      30);
    EXPECT_EQ(r.status, 400) << row.path << " " << row.level;
    EXPECT_TRUE(has(r.body, row.says)) << row.path << " " << r.body;
  }
}

}  // namespace
