// SoftHSM2 tokens made by the rig, looked at through PKCS#11 directly; and
// the demo-token script.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "support/testsupport.hpp"

namespace ts = quelvar::testsupport;
using Bytes = std::vector<unsigned char>;

namespace {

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
    std::vector<std::pair<Bytes, Bytes>> found;  // (CKA_ID, CKA_VALUE)
    for (auto h : m.find(s, CKO_CERTIFICATE)) found.emplace_back(m.attribute(s, h, CKA_ID), m.attribute(s, h, CKA_VALUE));
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], std::make_pair(Bytes{0xa1}, signer.der));
    EXPECT_EQ(found[1], std::make_pair(Bytes{0xb2}, other.der));

    m.login(s, "1234");
    auto keys = m.find(s, CKO_PRIVATE_KEY, Bytes{0xa1});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(m.attribute(s, keys[0], CKA_LABEL), Bytes({'F', 'i', 'r', 'm', 'a'}));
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
  ASSERT_TRUE(std::regex_search(first.output, pin, std::regex("PIN del token demo: ([0-9]{6})\n"))) << first.output;
  EXPECT_NE(first.output.find("SOFTHSM2_CONF=" + target + "/softhsm2.conf"), std::string::npos) << first.output;

  ts::CommandResult second = ts::run_command({DEMO_SCRIPT, target});
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(second.output, first.output);

  struct stat st {};
  ASSERT_EQ(::stat((target + "/demo-pin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Usuario Demo");
  X509_free(x);
  EXPECT_EQ(m.find(s, CKO_PRIVATE_KEY, m.attribute(s, certs[0], CKA_ID)).size(), 1u);
}
