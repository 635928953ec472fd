// SoftHSM2 tokens made by the rig, looked at through PKCS#11 directly; and
// the demo-token script.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "support/memory_scan.hpp"
#include "support/testsupport.hpp"

namespace ts = quelvar::testsupport;
using Bytes = std::vector<unsigned char>;

namespace {

// Checks sig over data with the public key taken from the certificate. SHA-256 and OpenSSL's
// default RSA padding, PKCS#1 v1.5, match CKM_SHA256_RSA_PKCS, the mechanism the token signs with.
bool verifies(const Bytes& cert_der, const Bytes& data, const Bytes& sig) {
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  EVP_PKEY* key = X509_get_pubkey(x);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(x);
  return ok;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// The inner block bounds the life of the SoftHsm object: inside it SOFTHSM2_CONF must name the
// rig's own file, and after it the variable must hold what was read into before.
TEST(SoftHsm, TokenWithTwoCertificatesKeepsIdsLabelsAndKey) {
  SKIP_IF_NO_SOFTHSM();
  const std::string before = env_or_empty("SOFTHSM2_CONF");
  ts::IssuedCert signer = ts::issue_cert({.cn = "Ana Firmante", .serial_number = "CUIT 20123456789"});
  ts::IssuedCert other = ts::issue_cert({.cn = "Otro", .key_usage = {"keyEncipherment"}});
  {
    ts::SoftHsm hsm;
    EXPECT_EQ(env_or_empty("SOFTHSM2_CONF"), hsm.conf_path());
    unsigned long slot = hsm.add_token("Rig Token", "1234", "87654321");
    hsm.import("Rig Token", "1234", signer, "a1", "Firma");
    hsm.import("Rig Token", "1234", other, "b2", "Cifrado", /*with_key=*/false);

    ts::Pkcs11Module m(ts::SoftHsm::module_path());
    ASSERT_EQ(m.initialize(), CKR_OK);
    auto slots = m.slots(true);
    ASSERT_NE(std::find(slots.begin(), slots.end(), slot), slots.end());
    CK_TOKEN_INFO info = m.token_info(slot);
    EXPECT_EQ(ts::padded_text(info.label, sizeof info.label), "Rig Token");

    CK_SESSION_HANDLE s = m.open_session(slot, true);
    // PKCS#11 promises no order for found objects, so the pairs are sorted by CKA_ID first, which
    // puts a1 ahead of b2 for the comparisons below.
    std::vector<std::pair<Bytes, Bytes>> found;  // (CKA_ID, CKA_VALUE)
    for (auto h : m.find(s, CKO_CERTIFICATE)) found.emplace_back(m.attribute(s, h, CKA_ID), m.attribute(s, h, CKA_VALUE));
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], std::make_pair(Bytes{0xa1}, signer.der));
    EXPECT_EQ(found[1], std::make_pair(Bytes{0xb2}, other.der));

    // The certificates were read without a login. Private objects show up only in a logged-in
    // session, so the key searches have to follow this call.
    m.login(s, "1234");
    auto keys = m.find(s, CKO_PRIVATE_KEY, Bytes{0xa1});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(m.attribute(s, keys[0], CKA_LABEL), Bytes({'F', 'i', 'r', 'm', 'a'}));
    // The second certificate went in with with_key=false, so its ID must lead to no private key.
    EXPECT_TRUE(m.find(s, CKO_PRIVATE_KEY, Bytes{0xb2}).empty());
    Bytes data = {'h', 'o', 'l', 'a'};
    EXPECT_TRUE(verifies(signer.der, data, m.sign(s, keys[0], CKM_SHA256_RSA_PKCS, data)));
  }
  EXPECT_EQ(env_or_empty("SOFTHSM2_CONF"), before);
}

TEST(SoftHsm, DemoScriptMakesTheTokenOnceAndReprintsItsPin) {
  SKIP_IF_NO_SOFTHSM();
  ts::TempDir dir;
  const std::string target = dir.file("demo");
  ts::CommandResult first = ts::run_command({DEMO_SCRIPT, target});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  std::smatch pin;
  // The six digits captured here are the PIN used for the login further down. The match points
  // into first.output, so that string must stay alive and unchanged until then.
  ASSERT_TRUE(std::regex_search(first.output, pin, std::regex("PIN del token demo: ([0-9]{6})\n"))) << first.output;
  EXPECT_NE(first.output.find("SOFTHSM2_CONF=" + target + "/softhsm2.conf"), std::string::npos) << first.output;

  ts::CommandResult second = ts::run_command({DEMO_SCRIPT, target});
  ASSERT_EQ(second.exit_code, 0) << second.output;
  // Equal output means that the second run printed the same PIN as the first one.
  EXPECT_EQ(second.output, first.output);

  struct stat st {};
  ASSERT_EQ(::stat((target + "/demo-pin").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the PIN file is readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SoftHSM2 looks for its configuration when it is initialised, so the variable must be set
  // before initialize().
  ts::ScopedEnv conf("SOFTHSM2_CONF", target + "/softhsm2.conf");
  ts::Pkcs11Module m(ts::SoftHsm::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  std::vector<CK_SLOT_ID> tokens;  // SoftHSM2 also lists a free slot with an uninitialised token
  for (CK_SLOT_ID slot : m.slots(true))
    if (m.token_info(slot).flags & CKF_TOKEN_INITIALIZED) tokens.push_back(slot);
  ASSERT_EQ(tokens.size(), 1u) << "the second run made no second token";
  CK_TOKEN_INFO info = m.token_info(tokens[0]);
  EXPECT_EQ(ts::padded_text(info.label, sizeof info.label), "Quelvar Demo");
  CK_SESSION_HANDLE s = m.open_session(tokens[0]);
  m.login(s, pin[1].str());
  auto certs = m.find(s, CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  Bytes der = m.attribute(s, certs[0], CKA_VALUE);
  // d2i_X509 moves the pointer it is given past what it parsed, hence a separate p rather than the
  // vector's own data.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Usuario Demo");
  X509_free(x);
  // The certificate and its key are tied together by CKA_ID: exactly one private key must carry
  // the certificate's ID.
  EXPECT_EQ(m.find(s, CKO_PRIVATE_KEY, m.attribute(s, certs[0], CKA_ID)).size(), 1u);
}

namespace {

// The probe program as a child with pipes on its standard input and output.
class PinProbe {
 public:
  // When a pipe or the spawn fails, pid_ stays or becomes -1, which the test checks before it uses
  // the probe.
  explicit PinProbe(bool keep) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // These run in the child after the two dup2 actions, so it keeps only its standard streams.
    // Holding in[1] open would keep it from ever seeing the end of its own input.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    // argv holds pointers into module and keep_flag, so both strings must live until posix_spawn
    // returns.
    std::string module = ts::SoftHsm::module_path();
    std::vector<char*> argv = {const_cast<char*>(SOFTHSM_PIN_PROBE), module.data()};
    std::string keep_flag = "--keep";
    if (keep) argv.push_back(keep_flag.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SOFTHSM_PIN_PROBE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent lets go of the child's ends. With out[1] still open here, line() would block for
    // good after the probe exits instead of reaching end of file.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Ends a probe that is still waiting for a byte when a failed assertion leaves the test early.
  // After wait_exit() pid_ is -1 and nothing is signalled.
  ~PinProbe() {
    close(to_);
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool send(const std::string& s) { return write(to_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
  // Returns at a newline or at end of file, so a probe that exits early, say with code 5 after a
  // refused login, yields an empty string that matches no stage name.
  std::string line() {
    std::string out;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  // pid_ is cleared first so that the destructor cannot signal a process number that has been
  // reaped and may be in use again. Death by a signal gives -1.
  int wait_exit() {
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace

// SoftHSM2 keeps no copy of the PIN it is given, neither while logged in nor
// after: a copy that the helper's memory tests find is the helper's own.
TEST(SoftHsmRig, KeepsNoCopyOfThePin) {
  SKIP_IF_NO_SOFTHSM();
  const std::string pin = "Rg4-prueba-del-modulo-73105-XQZ";
  ts::SoftHsm hsm;
  hsm.add_token("Sonda", pin);
  // The second needle is the last 15 of the PIN's 31 characters. It still finds a copy whose
  // beginning was overwritten, as an allocator may do to a freed block.
  const std::vector<ts::Needle> needles = {{"PIN", pin}, {"PIN but its first 16 bytes", pin.substr(16)}};
  // The run with keep set is the control: it shows that the scan can find a PIN in the probe,
  // without which the empty result of the other run would prove nothing.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "the probe keeps its own copy" : "the probe wipes its copy");
    PinProbe probe(keep);
    ASSERT_GT(probe.pid(), 0);
    ASSERT_TRUE(probe.send(pin + "\n"));
    // After printing a stage name the probe blocks in read, so its memory stays put during the
    // scan. The byte sent at the end of each round lets it move on.
    for (const char* stage : {"logged in", "logged out", "unloaded"}) {
      ASSERT_EQ(probe.line(), stage);
      const auto hits = ts::scan_memory(probe.pid(), needles);
      if (keep) EXPECT_FALSE(hits.empty()) << stage << ": the scan does not see the probe's own copy";
      else EXPECT_TRUE(hits.empty()) << stage << ":\n" << ts::describe(hits);
      ASSERT_TRUE(probe.send("x"));
    }
    EXPECT_EQ(probe.wait_exit(), 0);
  }
}
