// Keys of either kind on the token: the mechanism the certificate's key
// decides, ECDSA signatures as DER, every signature checked against the
// certificate, and the session after a failed signature.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "helper/token/inventory.hpp"
#include "helper/token/key_signing.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "support/failure_of.hpp"
#include "support/testsupport.hpp"
#include "token_env.hpp"

namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using quelvar::testsupport::failure_of;
using quelvar::tokentest::openssl_verifies;
using quelvar::tokentest::use_modules;

namespace {

const tk::Bytes NONCE = {'d', 'e', 's', 'a', 'f', 0xC3, 0xAD, 'o'};

bool is_der_ecdsa(const tk::Bytes& sig) {
  const unsigned char* p = sig.data();
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  ECDSA_SIG_free(s);
  return s && p == sig.data() + sig.size();
}

struct KeyCase {
  ts::KeyType type;
  const char* key_type;
  const char* alg;
  const EVP_MD* (*md)();
};
const KeyCase KEY_CASES[] = {
    {ts::KeyType::rsa, "RSA-2048", "RS256", EVP_sha256},
    {ts::KeyType::ec, "EC-P256", "ES256", EVP_sha256},
    {ts::KeyType::ec_p384, "EC-P384", "ES384", EVP_sha384},
    {ts::KeyType::ec_p521, "EC-P521", "ES512", EVP_sha512},
};

}  // namespace

// Each key kind on its own SoftHSM2 token: the inventory names it, the
// challenge signature verifies with the digest of its kind, EC as DER.
TEST(EcKeysSoftHsm, EveryKeyKindSignsAndVerifies) {
  SKIP_IF_NO_SOFTHSM();
  for (const auto& c : KEY_CASES) {
    ts::SoftHsm hsm;
    hsm.add_token("Token");
    ts::IssuedCert cert = ts::issue_cert({.cn = std::string("Titular ") + c.key_type, .key_type = c.type});
    hsm.import("Token", "123456", cert, "e1", "Firma");
    use_modules({ts::SoftHsm::module_path()});

    tk::inventory inv = tk::list_slots_with_tokens();
    ASSERT_TRUE(inv.ok) << inv.error();
    ASSERT_EQ(inv.slots.front().certs.size(), 1u);
    EXPECT_EQ(inv.slots.front().certs.front().key_type, c.key_type);

    tk::SignResult r = tk::sign_with_token(NONCE, "123456", std::nullopt, cert.fingerprint);
    EXPECT_EQ(r.alg, c.alg) << c.key_type;
    EXPECT_EQ(r.cert_der, cert.der);
    EXPECT_TRUE(openssl_verifies(cert.der, c.md(), NONCE, r.signature)) << c.key_type;
    if (c.type != ts::KeyType::rsa) {
      EXPECT_TRUE(is_der_ecdsa(r.signature)) << c.key_type;
    }
  }
}

// A certificate and a private key that share a CKA_ID but do not belong
// together: the signature is refused before it leaves the helper.
TEST(EcKeysSoftHsm, KeyThatIsNotTheCertificatesFails) {
  SKIP_IF_NO_SOFTHSM();
  struct Case {
    ts::KeyType cert, key;
  };
  const Case cases[] = {{ts::KeyType::rsa, ts::KeyType::rsa},
                        {ts::KeyType::ec, ts::KeyType::ec},
                        {ts::KeyType::ec_p384, ts::KeyType::rsa}};
  for (const auto& c : cases) {
    ts::SoftHsm hsm;
    hsm.add_token("Token");
    ts::IssuedCert shown = ts::issue_cert({.cn = "Certificado", .key_type = c.cert});
    ts::IssuedCert other = ts::issue_cert({.cn = "Otra clave", .key_type = c.key});
    hsm.import_key("Token", "123456", other, "a1", "Firma");
    hsm.import_cert("Token", "123456", shown, "a1", "Firma");
    use_modules({ts::SoftHsm::module_path()});
    EXPECT_EQ(failure_of([&] { tk::sign_with_token(NONCE, "123456", std::nullopt, shown.fingerprint); }),
              tk::KEY_MISMATCH_MESSAGE);
  }
}

// A signature that fails after C_SignInit must not leave the operation
// active: the same session signs again (SoftHSM2 answers an RSA mechanism
// on an EC key with an empty signature, which left the operation open).
TEST(EcKeysSoftHsm, SessionSignsAgainAfterAFailedSignature) {
  SKIP_IF_NO_SOFTHSM();
  ts::SoftHsm hsm;
  const unsigned long slot = hsm.add_token("Token");
  ts::IssuedCert cert = ts::issue_cert({.cn = "EC", .key_type = ts::KeyType::ec});
  hsm.import("Token", "123456", cert, "e1", "Firma");
  tk::Module module = tk::Module::load(ts::SoftHsm::module_path());
  tk::Session s = module.open_session(slot, true);
  tk::login_with_safeguard(s, "123456");
  auto keys = s.find_objects(tk::class_template(CKO_PRIVATE_KEY));
  ASSERT_EQ(keys.size(), 1u);

  tk::Bytes wrong;
  try {
    wrong = s.sign(keys[0], CKM_SHA256_RSA_PKCS, NONCE);
  } catch (const tk::Pkcs11Error&) {
  }
  EXPECT_FALSE(tk::signature_verifies(cert.der, NONCE, wrong));
  EXPECT_TRUE(tk::signature_verifies(cert.der, NONCE, tk::sign_verified(s, keys[0], cert.der, NONCE)));
  s.logout();
}

// The fake token, for what SoftHSM2 cannot be made to show: a token that
// lists only some mechanisms, and one pulled during an EC signature.
class EcKeysFake : public ::testing::Test {
 protected:
  void start(const ts::IssuedCert& cert, std::optional<json> mechanisms, json failures = json::array()) {
    json config = {{"slots", {{{"id", 1}, {"label", "Fake"}, {"objects", json::array()}}}},
                   {"failures", std::move(failures)}};
    if (mechanisms) config["mechanisms"] = *mechanisms;
    fake_.reset();
    fake_ = std::make_unique<ts::FakeModule>(config);
    fake_->add_cert(1, cert, "01", "Firma");
    use_modules({ts::FakeModule::module_path()});
  }
  std::unique_ptr<ts::FakeModule> fake_;
};

TEST_F(EcKeysFake, MechanismFollowsWhatTheTokenOffers) {
  ts::IssuedCert p256 = ts::issue_cert({.cn = "P256", .key_type = ts::KeyType::ec});
  ts::IssuedCert p384 = ts::issue_cert({.cn = "P384", .key_type = ts::KeyType::ec_p384});
  ts::IssuedCert rsa = ts::issue_cert({.cn = "RSA"});
  struct Case {
    const ts::IssuedCert* cert;
    json mechanisms;
    std::string refusal;  // empty: signs and verifies
  };
  const Case cases[] = {
      {&p384, json{"CKM_ECDSA"}, ""},
      {&p384, json{"CKM_ECDSA_SHA384"}, ""},  // the token hashes
      {&p256, json{"CKM_ECDSA_SHA256", "CKM_SHA256_RSA_PKCS"}, ""},
      {&p384, json{"CKM_ECDSA_SHA256"}, tk::no_mechanism_message("EC-P384")},  // wrong digest for the curve
      {&p256, json{"CKM_SHA256_RSA_PKCS", "CKM_RSA_PKCS_OAEP"}, tk::no_mechanism_message("EC-P256")},
      {&rsa, json{"CKM_ECDSA", "CKM_RSA_PKCS_OAEP"}, tk::no_mechanism_message("RSA-2048")},
  };
  for (const auto& c : cases) {
    start(*c.cert, c.mechanisms);
    const std::string what = c.cert->spec.cn + " " + c.mechanisms.dump();
    if (c.refusal.empty()) {
      tk::SignResult r = tk::sign_with_token(NONCE, "123456", std::nullopt, std::nullopt);
      EXPECT_TRUE(tk::signature_verifies(r.cert_der, NONCE, r.signature)) << what;
    } else {
      const std::string failure = failure_of([&] { tk::sign_with_token(NONCE, "123456", std::nullopt, std::nullopt); });
      EXPECT_EQ(failure, c.refusal) << what;
      EXPECT_NE(failure.find(c.cert == &rsa ? "RSA-2048" : c.cert == &p256 ? "EC-P256" : "EC-P384"),
                std::string::npos);
      // The signing failure's translation keeps the sentence.
      EXPECT_EQ(tk::friendly_signing_error(failure), c.refusal);
    }
    auto n = fake_->counters();
    EXPECT_EQ(n.open_sessions(), 0) << what;
    EXPECT_EQ(n.initialize, n.finalize) << what;
  }
  EXPECT_EQ(tk::friendly_signing_error(std::string("[sign] ") + tk::KEY_MISMATCH_MESSAGE), tk::KEY_MISMATCH_MESSAGE);
}

TEST_F(EcKeysFake, TokenPulledDuringAnEcSignatureLeavesNothingOpen) {
  ts::IssuedCert cert = ts::issue_cert({.cn = "EC", .key_type = ts::KeyType::ec_p384});
  start(cert, std::nullopt, json::array({{{"fn", "C_Sign"}, {"rv", "CKR_DEVICE_REMOVED"}, {"pull_token", true}}}));
  const std::string failure = failure_of([&] { tk::sign_with_token(NONCE, "123456", std::nullopt, std::nullopt); });
  quelvar::tokentest::expect_pulled_during_sign(failure, *fake_);
}

TEST(EcSignatureForm, RawHalvesBecomeDer) {
  // r = 1, s = 2 in 32-byte halves: SEQUENCE { INTEGER 1, INTEGER 2 }.
  tk::Bytes raw(64, 0);
  raw[31] = 1;
  raw[63] = 2;
  const tk::Bytes der = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
  EXPECT_EQ(tk::ecdsa_raw_to_der(raw, 256), der);
  EXPECT_EQ(tk::ecdsa_raw_to_der(der, 256), der);  // a module that answers DER already
  // A half with the top bit set gets its leading zero octet.
  tk::Bytes high(64, 0);
  high[0] = 0x80;
  high[63] = 1;
  tk::Bytes h = tk::ecdsa_raw_to_der(high, 256);
  EXPECT_EQ(h[3], 33);  // INTEGER of 33 octets
  EXPECT_EQ(h[4], 0x00);
  for (const tk::Bytes& bad : {tk::Bytes{}, tk::Bytes(63, 1), tk::Bytes(96, 1)})
    EXPECT_EQ(failure_of([&] { tk::ecdsa_raw_to_der(bad, 256); }), tk::KEY_MISMATCH_MESSAGE) << bad.size();
}
