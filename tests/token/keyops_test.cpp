// Signing and unwrapping with the token: fingerprint rules, the PIN-flag
// safeguard, failures and the clean-up after them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <thread>

#include "helper/token/inventory.hpp"
#include "helper/token/keyops.hpp"
#include "helper/token/messages.hpp"
#include "support/testsupport.hpp"
#include "token_env.hpp"
#include "support/failure_of.hpp"

namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using nlohmann::json;
using quelvar::tokentest::use_modules;

namespace {

// d2i_X509 moves the pointer it is given, so it works on the local p and leaves der alone. The
// result is null when the bytes do not decode; otherwise the caller owns it and must call
// X509_free.
X509* x509_of(const tk::Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Checks against the public key inside the certificate, so a true result also proves that the
// returned certificate and the key that signed belong together. It takes the message itself, not
// its digest.
bool verifies(const tk::Bytes& cert_der, const tk::Bytes& data, const tk::Bytes& sig) {
  return quelvar::tokentest::openssl_verifies(cert_der, EVP_sha256(), data, sig);
}

// RSA-OAEP with SHA-256 and MGF1-SHA-256 for the certificate's key, as a
// container writer wraps its AES key.
tk::Bytes wrap_for(const tk::Bytes& cert_der, const tk::Bytes& key) {
  X509* x = x509_of(cert_der);
  EVP_PKEY* pub = X509_get_pubkey(x);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  // The padding has to be chosen before the two digests below, because OpenSSL accepts OAEP
  // settings only on a context already set to OAEP.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  size_t len = 0;
  // The first call has no output buffer and just reports the largest size needed. The second one
  // writes the data and sets len to the real length, to which the buffer is then cut.
  EVP_PKEY_encrypt(ctx, nullptr, &len, key.data(), key.size());
  tk::Bytes out(len);
  EVP_PKEY_encrypt(ctx, out.data(), &len, key.data(), key.size());
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  // X509_get_pubkey returns a reference of its own, so the key is released separately from the
  // certificate.
  EVP_PKEY_free(pub);
  X509_free(x);
  return out;
}

// Puts sep between byte pairs and turns them to upper case: "ab12" with ":" becomes "AB:12". The
// digits are read two at a time, so fp needs an even length.
std::string upper_with(const std::string& fp, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) out += sep;
    out += static_cast<char>(std::toupper(fp[i]));
    out += static_cast<char>(std::toupper(fp[i + 1]));
  }
  return out;
}

using quelvar::testsupport::failure_of;

const tk::Bytes DATA = {'n', 'o', 'n', 'c', 'e'};

}  // namespace

// Two SoftHSM2 tokens, each with a signing certificate and its key.
class SoftHsmKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so nothing below it runs and the test body is skipped too.
    if (!ts::SoftHsm::available()) GTEST_SKIP() << "SoftHSM2 not installed";
    hsm_ = std::make_unique<ts::SoftHsm>();
    // SoftHSM2 chooses the slot ids, so they are kept here instead of being assumed to follow the
    // order of creation.
    slot_a_ = hsm_->add_token("Token A");
    slot_b_ = hsm_->add_token("Token B");
    hsm_->import("Token A", "123456", cert_a_, "a1", "Firma A");
    hsm_->import("Token B", "123456", cert_b_, "b2", "Firma B");
    use_modules({ts::SoftHsm::module_path()});
  }

  ts::IssuedCert cert_a_ = ts::issue_cert({.cn = "Titular A"});
  ts::IssuedCert cert_b_ = ts::issue_cert({.cn = "Titular B"});
  // Held by pointer so that the tokens are created in SetUp, after the check that SoftHSM2 is
  // there.
  std::unique_ptr<ts::SoftHsm> hsm_;
  unsigned long slot_a_ = 0, slot_b_ = 0;
};

// Fixes how a given fingerprint is matched: separators and letter case do not count, and the first
// 32 digits decide. No slot is passed, so the search has to get past Token A to find the
// certificate.
TEST_F(SoftHsmKeys, SignFingerprintRules) {
  const std::string fp = cert_b_.fingerprint;  // the later token's certificate
  const std::string not_found = "No se encontró el certificado con fingerprint ";
  struct Case {
    std::string given;
    bool matches;
  };
  // With 32 digits, extra wrong ones do not matter: the first 32 followed by "ffffffff" still
  // match. Sixteen digits are too few, even though they are a correct prefix.
  const Case cases[] = {
      {fp, true},
      {upper_with(fp, ":"), true},
      {upper_with(fp, " "), true},
      {fp.substr(0, 32), true},
      {fp.substr(0, 32) + "ffffffff", true},  // same first 32
      {upper_with(fp, "-"), true},            // every form a page sends
      {upper_with(fp, "."), true},
      {fp.substr(0, 16), false},
  };
  for (const auto& c : cases) {
    if (c.matches) {
      tk::SignResult r = tk::sign_with_token(DATA, "123456", std::nullopt, c.given);
      EXPECT_EQ(r.cert_der, cert_b_.der) << c.given;
      EXPECT_TRUE(verifies(r.cert_der, DATA, r.signature)) << c.given;
    } else {
      const std::string shown = c.given.substr(0, 16);  // as given, not normalised
      // The number of certificates is fixed by SetUp, but the number of slots is asked for at run
      // time because SoftHSM2 may list one more than the two tokens made here.
      EXPECT_EQ(failure_of([&] { tk::sign_with_token(DATA, "123456", std::nullopt, c.given); }),
                not_found + shown + "... en el token. Tenés 2 cert(s) disponibles en " +
                    std::to_string(tk::list_slots_with_tokens().slots.size()) + " slot(s).")
          << c.given;
    }
  }
  // Without a fingerprint: the first slot with a certificate, or the slot given.
  tk::SignResult first = tk::sign_with_token(DATA, "123456", std::nullopt, std::nullopt);
  // Slot ids vary from run to run, so the expected certificate is the one in the slot with the
  // lower id and not simply the first token created.
  EXPECT_EQ(first.cert_der, slot_a_ < slot_b_ ? cert_a_.der : cert_b_.der);
  // Naming the slot overrides that choice. The test asks for Token B whichever of the two ids is
  // lower.
  EXPECT_EQ(tk::sign_with_token(DATA, "123456", slot_b_, std::nullopt).cert_der, cert_b_.der);
}

// Without a fingerprint, a certificate whose key usage allows signatures is
// preferred to an encryption-only one listed before it; a token that holds
// only encryption certificates still signs with the first.
TEST(SignChallengeDefault, PrefersACertificateThatMaySign) {
  if (!ts::SoftHsm::available()) GTEST_SKIP() << "SoftHSM2 not installed";
  ts::SoftHsm hsm;
  hsm.add_token("Mixto");
  const ts::IssuedCert encrypt_only = ts::issue_cert({.cn = "Solo Cifrado", .key_usage = {"keyEncipherment"}});
  const ts::IssuedCert signing = ts::issue_cert({.cn = "Firmante"});
  // Imported before the signing certificate, so that taking the first one without looking at its
  // key usage would be likely to pick the wrong one.
  hsm.import("Mixto", "123456", encrypt_only, "01", "Cifrado");
  hsm.import("Mixto", "123456", signing, "02", "Firma");
  use_modules({ts::SoftHsm::module_path()});
  tk::SignResult r = tk::sign_with_token(DATA, "123456", std::nullopt, std::nullopt);
  EXPECT_EQ(r.cert_der, signing.der);
  // The signature must also verify with the chosen certificate; the right certificate returned
  // with the other key's signature would fail here.
  EXPECT_TRUE(verifies(r.cert_der, DATA, r.signature));

  ts::SoftHsm only;
  only.add_token("Cifrado");
  only.import("Cifrado", "123456", encrypt_only, "01", "Cifrado");
  use_modules({ts::SoftHsm::module_path()});
  // Key usage is a preference and not a filter: with no better certificate the operation still
  // signs instead of refusing.
  EXPECT_EQ(tk::sign_with_token(DATA, "123456", std::nullopt, std::nullopt).cert_der, encrypt_only.der);
}

TEST_F(SoftHsmKeys, WrongPinAndMissingKey) {
  EXPECT_EQ(failure_of([&] { tk::sign_with_token(DATA, "000000", std::nullopt, cert_a_.fingerprint); }),
            "PIN incorrecto. Atención: varios intentos fallidos seguidos pueden BLOQUEAR el token de forma "
            "permanente. Verifique su PIN antes de reintentar. [CKR_PIN_INCORRECT]");
  // import_cert stores the certificate without its private key, so it can be found by fingerprint
  // but cannot sign.
  ts::IssuedCert keyless = ts::issue_cert({.cn = "Sin Clave", .not_after_days = 900});
  hsm_->import_cert("Token A", "123456", keyless, "c3", "Sin clave");
  // The fingerprint has fixed the certificate, so the missing key is an error. The operation must
  // not go on with the other key in Token A, whose signature would not match.
  EXPECT_EQ(failure_of([&] { tk::sign_with_token(DATA, "123456", std::nullopt, keyless.fingerprint); }),
            "Sin clave privada asociada al cert");
  // A slot named by the caller that holds no certificate object.
  const unsigned long empty_slot = hsm_->add_token("Token C");
  // A slot given by the caller is taken as it is: the other two tokens do hold certificates, but
  // they are not searched in its place.
  EXPECT_EQ(failure_of([&] { tk::sign_with_token(DATA, "123456", empty_slot, std::nullopt); }),
            "Sin certificados en el slot");
}

// The fake module, for what a real token cannot be made to show.
class FakeKeys : public ::testing::Test {
 protected:
  // Replaces the fake module with a new one that has a single slot, with one certificate and its
  // key. A null flags value leaves the entry out of the configuration, so the fake module's own
  // defaults apply. Tests can call it repeatedly, and the counters then start afresh.
  void start(json flags, json failures = json::array()) {
    json slot = {{"id", 1}, {"label", "Fake"}, {"serial", "F1"}, {"objects", json::array()}};
    if (!flags.is_null()) slot["flags"] = std::move(flags);
    // Assigning the new module directly would build it before the old one is destroyed, and the
    // two would overlap.
    fake_.reset();  // its environment variable goes back before the next one is set
    fake_ = std::make_unique<ts::FakeModule>(json{{"slots", {slot}}, {"failures", std::move(failures)}});
    fake_->add_cert(1, cert_, "01", "Firma");
    use_modules({ts::FakeModule::module_path()});
  }

  // Starts from the flags of an ordinary initialised token that asks for a login, and adds the PIN
  // flags under test.
  static json flags_with(const std::vector<std::string>& extra) {
    json flags = {"CKF_RNG", "CKF_LOGIN_REQUIRED", "CKF_USER_PIN_INITIALIZED", "CKF_TOKEN_INITIALIZED"};
    for (const auto& f : extra) flags.push_back(f);
    return flags;
  }

  // Made once per test and kept across calls to start, so data wrapped for it stays valid when the
  // module is replaced.
  ts::IssuedCert cert_ = ts::issue_cert({.cn = "Falso"});
  std::unique_ptr<ts::FakeModule> fake_;
};

// A PIN that is locked or down to its last try must be refused before C_Login is called, because a
// wrong guess at that point would lock the token. A low count is not a reason to refuse.
TEST_F(FakeKeys, PinFlagsRefuseBeforeLogin) {
  struct Case {
    std::vector<std::string> flags;
    std::string refusal;  // empty: the operation goes ahead
  };
  // With both the final-try and the locked flag set, the locked message wins: no try is left to
  // warn about.
  const Case cases[] = {
      {{"CKF_USER_PIN_FINAL_TRY"}, tk::PIN_FINAL_TRY_MESSAGE},
      {{"CKF_USER_PIN_FINAL_TRY", "CKF_USER_PIN_LOCKED"}, tk::PIN_LOCKED_MESSAGE},
      {{"CKF_USER_PIN_LOCKED"}, tk::PIN_LOCKED_MESSAGE},
      {{"CKF_USER_PIN_COUNT_LOW"}, ""},
  };
  const tk::Bytes aes(32, 0x42);
  // Both key operations log in through the same safeguard.
  const std::pair<const char*, std::function<bool()>> operations[] = {
      {"sign",
       [&] {
         tk::SignResult r = tk::sign_with_token(DATA, "123456", std::nullopt, std::nullopt);
         return verifies(r.cert_der, DATA, r.signature);
       }},
      {"decrypt", [&] { return tk::decrypt_with_token(wrap_for(cert_.der, aes), "123456", 1, std::nullopt) == aes; }},
  };
  for (const auto& [name, operation] : operations) {
    for (const auto& c : cases) {
      // A new module for each of the eight combinations, so the login count of 0 or 1 belongs to
      // this one operation.
      start(flags_with(c.flags));
      if (c.refusal.empty()) {
        EXPECT_TRUE(operation()) << name;
        // Exactly one login: a repeated C_Login with a wrong PIN would use up a second try.
        EXPECT_EQ(fake_->counters().logins, 1) << name;
      } else {
        EXPECT_EQ(failure_of(operation), c.refusal) << name;
        // The refusal text alone would not show that the PIN stayed unsent; the zero count does.
        EXPECT_EQ(fake_->counters().logins, 0) << name << ": " << c.refusal;
      }
      // Checked after refusals as well as after successes, since a refusal leaves the operation
      // early and must still close what it opened.
      auto n = fake_->counters();
      EXPECT_EQ(n.open_sessions(), 0) << name;
      EXPECT_EQ(n.initialize, n.finalize) << name;
    }
  }
}

// check_pin_status returns the most serious message and leaves the decision to is_pin_refusal. A
// low count therefore gives a text but no refusal, and the final-try message wins when both flags
// are set.
TEST_F(FakeKeys, CheckPinStatusAnswers) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{"CKF_USER_PIN_COUNT_LOW"}, tk::PIN_COUNT_LOW_MESSAGE},
      {{"CKF_USER_PIN_FINAL_TRY", "CKF_USER_PIN_COUNT_LOW"}, tk::PIN_FINAL_TRY_MESSAGE},
  };
  for (const auto& [flags, expected] : cases) {
    start(flags_with(flags));
    tk::Module m = tk::Module::load(ts::FakeModule::module_path());
    EXPECT_EQ(tk::check_pin_status(m, 1), expected);
    EXPECT_EQ(tk::check_pin_status(m, 99), std::nullopt);  // unreadable: nothing
  }
  // Having no message and having the low-count warning both let the login go ahead; the final-try
  // message stops it.
  EXPECT_FALSE(tk::is_pin_refusal(std::nullopt));
  EXPECT_FALSE(tk::is_pin_refusal(tk::PIN_COUNT_LOW_MESSAGE));
  EXPECT_TRUE(tk::is_pin_refusal(tk::PIN_FINAL_TRY_MESSAGE));
}

// Requests share one initialisation of the module, and PKCS#11 keeps the
// login per application: a key operation waits for the login another
// request holds on the same token, never ends it, and then goes ahead.
TEST_F(FakeKeys, KeyOperationWaitsForAnotherRequestsLogin) {
  // A null value keeps the fake module's default flags, as the PIN state plays no part in this
  // test.
  start(nullptr);
  tk::Module module = tk::Module::load(ts::FakeModule::module_path());
  tk::Session other = module.open_session(1, true);
  // The main thread plays the other request: it holds the login on the token until the logout
  // below.
  tk::login_with_safeguard(other, "123456");

  // Written by the second thread and read after join, so it needs no lock.
  std::optional<tk::SignResult> signed_meanwhile;
  std::thread waiting([&] { signed_meanwhile = tk::sign_with_token(DATA, "123456", std::nullopt, std::nullopt); });
  // Gives the second thread time to reach the point where it has to wait, so the two checks below
  // look at the token while both requests are active.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Private objects are visible only while logged in, so finding the key proves that the first
  // login still holds.
  EXPECT_EQ(other.find_objects(tk::class_template(CKO_PRIVATE_KEY)).size(), 1u) << "the other login was ended";
  EXPECT_EQ(fake_->counters().logins, 1) << "a second C_Login while the first one holds";
  // Has to come before join, because the waiting thread can go ahead only once this login is
  // released.
  other.logout();
  waiting.join();
  ASSERT_TRUE(signed_meanwhile);
  EXPECT_TRUE(verifies(signed_meanwhile->cert_der, DATA, signed_meanwhile->signature));
  // One login by this thread and one by the signing operation, which made its own instead of using
  // the login it had waited for.
  EXPECT_EQ(fake_->counters().logins, 2);
}

TEST_F(FakeKeys, TokenPulledDuringSignLeavesNothingOpen) {
  // The fault is tied to C_Sign, so opening the session, logging in and finding the key come
  // first. The clean-up then has to deal with a token that is no longer there.
  start(nullptr, json::array({{{"fn", "C_Sign"}, {"rv", "CKR_DEVICE_REMOVED"}, {"pull_token", true}}}));
  std::string failure = failure_of([&] { tk::sign_with_token(DATA, "123456", std::nullopt, cert_.fingerprint); });
  quelvar::tokentest::expect_pulled_during_sign(failure, *fake_);
}

// SoftHSM2 2.6 offers OAEP with SHA-1 only: the unwrap runs on the fake
// module, whose objects keep their configured order.
TEST(Decrypt, UnwrapsWithTheMatchingOrTheFirstCertificatesKey) {
  ts::IssuedCert first = ts::issue_cert({.cn = "Primero"});
  ts::IssuedCert second = ts::issue_cert({.cn = "Segundo"});
  ts::IssuedCert keyless = ts::issue_cert({.cn = "Sin Clave"});
  // Three situations in one module: slot 1 gets two certificates with keys, slot 2 a certificate
  // without its key, and slot 3 stays empty.
  ts::FakeModule fake(json{{"slots",
                            {{{"id", 1}, {"label", "Uno"}, {"objects", json::array()}},
                             {{"id", 2}, {"label", "Dos"}, {"objects", json::array()}},
                             {{"id", 3}, {"label", "Tres"}, {"objects", json::array()}}}}});
  fake.add_cert(1, first, "01", "Primero");
  fake.add_cert(1, second, "02", "Segundo");
  fake.add_cert(2, keyless, "03", "Sin clave", /*with_key=*/false);
  use_modules({ts::FakeModule::module_path()});

  const tk::Bytes aes(32, 0x5A);
  // Wrapped for the second certificate, so a successful unwrap proves that its key was chosen and
  // not the first one's.
  const tk::Bytes for_second = wrap_for(second.der, aes);
  const std::string fp = second.fingerprint;
  for (const std::string& given : {upper_with(fp, "-"), upper_with(fp, ":"), fp.substr(0, 32)})
    EXPECT_EQ(tk::decrypt_with_token(for_second, "123456", 1, given), aes) << given;
  // No match (16 digits, or none given): the first certificate's key.
  EXPECT_EQ(tk::decrypt_with_token(wrap_for(first.der, aes), "123456", 1, fp.substr(0, 16)), aes);
  // No slot and no fingerprint: slot 1 is the first with a certificate, and its first certificate
  // supplies the key.
  EXPECT_EQ(tk::decrypt_with_token(wrap_for(first.der, aes), "123456", std::nullopt, std::nullopt), aes);
  // The other key cannot unwrap it: the one unwrap failure, whatever the token said.
  EXPECT_EQ(failure_of([&] { tk::decrypt_with_token(for_second, "123456", 1, fp.substr(0, 16)); }),
            tk::UnwrapError().what());

  // Slots 2 and 3 differ in their message: a certificate without its key is reported apart from a
  // slot with no certificate at all.
  EXPECT_EQ(failure_of([&] { tk::decrypt_with_token(for_second, "123456", 2, std::nullopt); }),
            "Sin priv key asociada al cert");
  EXPECT_EQ(failure_of([&] { tk::decrypt_with_token(for_second, "123456", 3, std::nullopt); }), "Sin certificados");
  // A wrong PIN keeps its own message and is not folded into the general unwrap failure, so the
  // user learns that a try was used.
  EXPECT_EQ(failure_of([&] { tk::decrypt_with_token(for_second, "000000", 1, std::nullopt); }),
            tk::friendly_pkcs11_error(tk::Pkcs11Error(CKR_PIN_INCORRECT)));
  // Covers all the calls above together, the four that failed included: none may leave a session
  // open or an initialisation unmatched.
  auto n = fake.counters();
  EXPECT_EQ(n.open_sessions(), 0);
  EXPECT_EQ(n.initialize, n.finalize);
}

TEST(KeyOperations, NoModuleOrNoTokenLayer) {
  // A token is seen on USB but no module can be found, so both operations must blame the driver.
  // Signing answers with the long text and the download address, decrypting with the short one.
  use_modules({quelvar::tokentest::NO_MODULE}, std::string("USB\\VID_0529&PID_0620\\1"));
  EXPECT_EQ(failure_of([] { tk::sign_with_token(DATA, "1", std::nullopt, std::nullopt); }),
            "Detectamos su token SafeNet / Thales eToken, pero falta instalar su driver (SafeNet Authentication "
            "Client (SAC)). Es el software oficial que comunica el token con la PC. Descárguelo y siga las "
            "instrucciones: " +
                std::string(tk::SAC_DOWNLOAD_URL));
  // DATA is not wrapped data, which does not matter here: the operation fails before it gets as
  // far as unwrapping.
  EXPECT_EQ(failure_of([] { tk::decrypt_with_token(DATA, "1", 1, std::nullopt); }),
            "Se detectó un token SafeNet / Thales eToken pero falta su driver");
  // With no device seen either, the message cannot name a token model and asks in general terms
  // for the driver.
  use_modules({quelvar::tokentest::NO_MODULE}, std::nullopt);
  EXPECT_EQ(failure_of([] { tk::sign_with_token(DATA, "1", std::nullopt, std::nullopt); }),
            "Para usar Quelvar necesita el driver de su token instalado. Quelvar es compatible con estos tokens; "
            "instale el driver del suyo.");
  // When the PKCS#11 layer is marked unavailable both operations give the same short text,
  // whatever modules or devices were set up before.
  quelvar::common::set_availability({false, true, true});
  EXPECT_EQ(failure_of([] { tk::sign_with_token(DATA, "1", std::nullopt, std::nullopt); }), "PKCS#11 no instalado");
  EXPECT_EQ(failure_of([] { tk::decrypt_with_token(DATA, "1", 1, std::nullopt); }), "PKCS#11 no instalado");
}
