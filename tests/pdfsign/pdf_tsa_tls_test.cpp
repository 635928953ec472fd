// The https time-stamp client's check of the server it reached: the test
// time-stamp service behind TLS (tools/windows/tls-forward.py), with server
// certificates of a test CA that OpenSSL is told to trust (SSL_CERT_FILE).
// An IP address matches the certificate's IP entries whatever its CN; a
// certificate for another address or of an unknown CA is refused with a
// sentence about the service's certificate, not about the connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "helper/token/messages.hpp"
#include "pdf_support.hpp"
#include "tsa_process.hpp"

extern char** environ;

namespace quelvar::pdftest {
namespace {

using namespace std::chrono_literals;

// The forwarder on a port of its own, killed at destruction.
class TlsFront {
 public:
  TlsFront(const std::string& cert, const std::string& key, int target, const std::string& ready) {
    std::vector<std::string> args = {"python3", QUELVAR_TLS_FORWARD, cert, key, std::to_string(target), ready};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream(ready) >> port_;
      if (port_ == 0) std::this_thread::sleep_for(25ms);
    }
  }
  ~TlsFront() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(PdfTsaTls, AddressesMatchTheCertificatesIpEntries) {
  testsupport::TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                "/ca.pem -days 2 -subj /CN=ca-prueba -addext basicConstraints=critical,CA:TRUE "
                "-addext keyUsage=critical,keyCertSign"),
            0);
  // name, subject, subjectAltName ("" none), issued by the CA
  struct Cert {
    const char* name;
    const char* subject;
    const char* san;
    bool by_ca;
  };
  const Cert certs[] = {{"ip-in-san", "/CN=good", "IP:127.0.0.1", true},
                        {"ip-in-cn", "/CN=127.0.0.1", "", true},
                        {"other-ip", "/CN=good", "IP:127.0.0.2,DNS:127.0.0.1", true},
                        {"unknown-ca", "/CN=good", "IP:127.0.0.1", false}};
  for (const auto& c : certs) {
    const std::string base = d + "/" + c.name;
    std::ofstream(base + ".ext") << (c.san[0] ? std::string("subjectAltName=") + c.san + "\n" : std::string())
                                 << "extendedKeyUsage=serverAuth\n";
    ASSERT_EQ(
        run("openssl req -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base + ".csr -subj " + c.subject),
        0);
    const std::string signer =
        c.by_ca ? "-CA " + d + "/ca.pem -CAkey " + d + "/ca.key -set_serial 9" : "-signkey " + base + ".key";
    ASSERT_EQ(run("openssl x509 -req -in " + base + ".csr " + signer + " -days 2 -extfile " + base + ".ext -out " +
                  base + ".pem"),
              0);
  }
  setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  TsaProcess tsa;
  KeySigner signer(test_cert());
  const std::string input = make_test_pdf(1);
  auto doc = pdf::Document::open(input);

  struct Case {
    const char* cert;
    const char* refusal;  // why it is refused; nullptr: the time-stamp is granted
  };
  const Case cases[] = {{"ip-in-san", nullptr},
                        {"ip-in-cn", nullptr},
                        {"other-ip", "not for 127.0.0.1"},
                        {"unknown-ca", "of an unknown CA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    const std::string base = d + "/" + c.cert;
    TlsFront front(base + ".pem", base + ".key", tsa.port(), base + ".port");
    ASSERT_NE(front.port(), 0);
    pdf::TsaClient client("https://127.0.0.1:" + std::to_string(front.port()) + "/tsa");
    client.set_local_policy(true, 5099);  // the test service listens on loopback
    client.set_timeouts(3000ms, 5000ms);
    pdf::SignedPdf out;
    try {
      pdf::sign_document(*doc, {"Sig_1", "", "", false}, signer, &client, nullptr, {"Sig_1", 0, {0, 0, 10, 10}}, out);
      EXPECT_EQ(c.refusal, nullptr) << "time-stamped through a certificate that should be refused";
    } catch (const pdf::TsaError& e) {
      const std::string text = e.what();
      ASSERT_NE(c.refusal, nullptr) << text;
      EXPECT_NE(text.find("the service's certificate was refused"), std::string::npos) << text;
      const std::string told = token::friendly_signing_error(text);
      EXPECT_NE(told.find("el certificado del servicio de sello de tiempo"), std::string::npos) << told;
      EXPECT_EQ(told.find("conexión a internet"), std::string::npos) << told;
    }
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace quelvar::pdftest
