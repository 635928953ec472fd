// The fake PKCS#11 module through its real C API, as the helper will use it.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "support/testsupport.hpp"

namespace ts = quelvar::testsupport;
using nlohmann::json;
using Bytes = std::vector<unsigned char>;

namespace {

// Drives the fake module end to end: a JSON configuration describes slots, objects and injected
// failures, a FakeModule publishes it, and a Pkcs11Module loads the library and calls it. Results
// are checked three ways: by PKCS#11 return code, by OpenSSL working with the certificate's public
// key, and by the counters and call trace read back through FakeModule. Calls follow the PKCS#11
// order of initialize, open session, log in, then look up a private key. The configuration and its
// counts outlive a single load of the module, and several tests depend on that.
constexpr CK_SLOT_ID SLOT = 5;
const std::string PIN = "4321";

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// d2i_X509 advances the pointer it is given, so it gets the local p. X509_get_pubkey returns a
// reference of its own, which lets the certificate be freed before the key is used. If the DER
// does not parse, the result holds null.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key_of(const ts::IssuedCert& cert) {
  const unsigned char* p = cert.der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
  EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
  X509_free(x);
  return {key, EVP_PKEY_free};
}

// PKCS#11 gives ECDSA signatures as r || s; OpenSSL verifies DER.
Bytes ecdsa_raw_to_der(const Bytes& raw) {
  // r and s have equal width, so a 64-byte signature splits into bytes 0-31 and 32-63.
  std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs; ECDSA_SIG_free below releases them, and
  // freeing them here as well would be a double free.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  // With der null, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free after
  // copying. The length has to come from the return value because DER integers vary in size with
  // their leading bits.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// The key type picks the algorithm, so this serves both certificates: RSA uses OpenSSL's default
// PKCS#1 v1.5 padding, which matches CKM_SHA256_RSA_PKCS, and EC expects a DER signature. Both
// calls are compared with 1 because OpenSSL can report errors as negative values, which would
// otherwise count as true.
bool verify_sha256(const ts::IssuedCert& cert, const Bytes& data, const Bytes& sig) {
  auto key = public_key_of(cert);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Uses md for both the OAEP hash and MGF1. The decrypting side must name the same pair, which is
// how the SHA-1 case produces a ciphertext that SHA-256 parameters cannot open.
Bytes oaep_encrypt(const ts::IssuedCert& cert, const Bytes& plain, const EVP_MD* md) {
  auto key = public_key_of(cert);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
  std::size_t len = 0;
  // A null output buffer only asks for the maximum ciphertext size; the second call encrypts and
  // sets len to the size really written.
  EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size());
  Bytes out(len);
  EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size());
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The static makes issue_cert run once, on first use. The token's key object and the later
// verification must refer to the same certificate, and the returned reference stays valid for the
// tests that store it.
const ts::IssuedCert& rsa_cert() {
  static const ts::IssuedCert cert = ts::issue_cert({.cn = "Firmante RSA"});
  return cert;
}

const ts::IssuedCert& ec_cert() {
  static const ts::IssuedCert cert = ts::issue_cert({.cn = "Firmante EC", .key_type = ts::KeyType::ec});
  return cert;
}

// One token in slot 5 with PIN 4321 holding the RSA certificate and key (01)
// and the EC certificate and key (02).
json token_config() {
  // Order matters here: KeysNeedLoginAndFindHonoursClassAndId expects the RSA certificate at index
  // 0 and the EC one at index 1. A certificate and its key share an id. No "flags" entry is set,
  // so the slot reports the module's default flags.
  return json{{"slots", json::array({json{{"id", SLOT},
                                          {"label", "Rig Token"},
                                          {"serial", "RIG0001"},
                                          {"pin", PIN},
                                          {"objects", json::array({
                                                          ts::FakeModule::cert_object(rsa_cert(), "01", "RSA"),
                                                          ts::FakeModule::key_object(rsa_cert(), "01", "RSA"),
                                                          ts::FakeModule::cert_object(ec_cert(), "02", "EC"),
                                                          ts::FakeModule::key_object(ec_cert(), "02", "EC"),
                                                      })}}})}};
}

// Parses id_hex as one base-16 byte, so "01" becomes {0x01}; a longer id would be cut to its low
// byte. The session's token must be logged in, since private keys are hidden before that. A wrong
// count is recorded without stopping the test, and an empty result gives CK_INVALID_HANDLE.
CK_OBJECT_HANDLE only_key(ts::Pkcs11Module& m, CK_SESSION_HANDLE s, const std::string& id_hex) {
  Bytes id = {static_cast<unsigned char>(std::stoi(id_hex, nullptr, 16))};
  auto keys = m.find(s, CKO_PRIVATE_KEY, id);
  EXPECT_EQ(keys.size(), 1u);
  return keys.empty() ? CK_INVALID_HANDLE : keys[0];
}

// Returns the first code that is not CKR_OK, from C_SignInit or from C_Sign, so an injected
// failure reaches the caller unchanged. It makes exactly one C_Sign call when init succeeds, which
// the "after" and "signs" numbers below rely on.
CK_RV sign_rv(ts::Pkcs11Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_RV rv = m->C_SignInit(s, &mech, key);
  if (rv != CKR_OK) return rv;
  unsigned char data[] = "nonce";
  unsigned char sig[512];
  CK_ULONG len = sizeof sig;
  // sizeof data counts the terminating zero, so the subtraction leaves the 5 bytes of "nonce".
  return m->C_Sign(s, data, sizeof data - 1, sig, &len);
}

}  // namespace

TEST(FakeModule, SignaturesVerifyWithTheCertificatesPublicKey) {
  ts::FakeModule fake(token_config());
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.open_session(SLOT, true);
  m.login(s, PIN);

  struct Case {
    const ts::IssuedCert& cert;
    std::string id;
    CK_MECHANISM_TYPE mechanism;
  } cases[] = {{rsa_cert(), "01", CKM_SHA256_RSA_PKCS}, {ec_cert(), "02", CKM_ECDSA_SHA256}};
  const Bytes data = bytes_of("9f2c-nonce-de-login");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes sig = m.sign(s, only_key(m, s, c.id), c.mechanism, data);
    if (c.mechanism == CKM_ECDSA_SHA256) {
      // PKCS#11 returns r and s at fixed width, here 32 bytes each. The size is checked before
      // conversion because the DER form has no fixed length.
      EXPECT_EQ(sig.size(), 64u);
      sig = ecdsa_raw_to_der(sig);
    }
    EXPECT_TRUE(verify_sha256(c.cert, data, sig));
    // The same signature must fail on other data; otherwise a verifier that accepted everything
    // would pass the line above.
    EXPECT_FALSE(verify_sha256(c.cert, bytes_of("otro nonce"), sig));
  }
  // Multi-part signing signs the concatenated parts.
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE rsa_key = only_key(m, s, "01");
  ASSERT_EQ(m->C_SignInit(s, &mech, rsa_key), CKR_OK);
  ASSERT_EQ(m->C_SignUpdate(s, const_cast<CK_BYTE_PTR>(data.data()), 5), CKR_OK);
  // The 19 bytes are split as "9f2c-" (5) and "nonce-de-login" (14). Each update continues the
  // operation begun by C_SignInit, and C_SignFinal ends it.
  ASSERT_EQ(m->C_SignUpdate(s, const_cast<CK_BYTE_PTR>(data.data()) + 5, data.size() - 5), CKR_OK);
  // 256 bytes hold a signature from an RSA key of up to 2048 bits; parts_len goes in as the
  // capacity and comes back as the actual length.
  Bytes parts(256);
  CK_ULONG parts_len = parts.size();
  ASSERT_EQ(m->C_SignFinal(s, parts.data(), &parts_len), CKR_OK);
  parts.resize(parts_len);
  EXPECT_TRUE(verify_sha256(rsa_cert(), data, parts));

  // The RSA key does not do ECDSA, and vice versa.
  CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
  EXPECT_EQ(m->C_SignInit(s, &ecdsa, only_key(m, s, "01")), CKR_KEY_TYPE_INCONSISTENT);
}

TEST(FakeModule, OaepDecryptionRoundTripsAndRejectsOtherParameters) {
  ts::FakeModule fake(token_config());
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.open_session(SLOT, true);
  m.login(s, PIN);
  CK_OBJECT_HANDLE key = only_key(m, s, "01");

  Bytes aes_key(32);
  RAND_bytes(aes_key.data(), 32);
  EXPECT_EQ(m.decrypt_oaep_sha256(s, key, oaep_encrypt(rsa_cert(), aes_key, EVP_sha256())), aes_key);

  // Wrapped with SHA-1 OAEP, it does not open as SHA-256 OAEP.
  try {
    m.decrypt_oaep_sha256(s, key, oaep_encrypt(rsa_cert(), aes_key, EVP_sha1()));
    // Reached only if no exception was thrown, so a decryption that wrongly succeeds cannot pass
    // unnoticed.
    ADD_FAILURE() << "SHA-1 ciphertext decrypted";
  } catch (const ts::Pkcs11Error& e) {
    EXPECT_EQ(e.rv, CKR_ENCRYPTED_DATA_INVALID);
  }
  // OAEP without its parameter block is refused at init.
  CK_MECHANISM bare{CKM_RSA_PKCS_OAEP, nullptr, 0};
  EXPECT_EQ(m->C_DecryptInit(s, &bare, key), CKR_MECHANISM_PARAM_INVALID);
  // Two attempts went through decrypt_oaep_sha256 and a third stopped at C_DecryptInit. The
  // expected 2 means a failed decryption is counted and a refused init is not.
  EXPECT_EQ(fake.counters().decrypts, 2);
}

TEST(FakeModule, KeysNeedLoginAndFindHonoursClassAndId) {
  json cfg = token_config();
  // A reference into cfg, so the additions change the configuration itself; they come before the
  // FakeModule is built from it.
  json& objects = cfg["slots"][0]["objects"];
  // The path names a readable certificate, so the error on reading CKA_VALUE can come only from
  // "value_rv".
  objects.push_back({{"class", "certificate"}, {"id", "03"}, {"label", "ilegible"},
                     {"value_path", rsa_cert().cert_pem_path}, {"value_rv", "CKR_DEVICE_ERROR"}});
  // An empty value differs from an unreadable one: reading it succeeds with zero bytes.
  objects.push_back({{"class", "certificate"}, {"id", "04"}, {"label", "vacío"}, {"value_empty", true}});
  ts::FakeModule fake(cfg);
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.open_session(SLOT);

  auto certs = m.find(s, CKO_CERTIFICATE);
  // Two certificates from token_config plus the two added here. The check is fatal because
  // certs[0] to certs[3] are indexed below.
  ASSERT_EQ(certs.size(), 4u);
  EXPECT_EQ(m.find(s).size(), 4u) << "private keys are hidden before login";
  EXPECT_TRUE(m.find(s, CKO_PRIVATE_KEY).empty());

  EXPECT_EQ(m.attribute(s, certs[0], CKA_VALUE), rsa_cert().der);  // a DER file
  EXPECT_EQ(m.attribute(s, certs[1], CKA_VALUE), ec_cert().der);
  EXPECT_EQ(m.attribute(s, certs[0], CKA_ID), Bytes{0x01});
  EXPECT_EQ(m.attribute(s, certs[0], CKA_LABEL), bytes_of("RSA"));
  try {
    m.attribute(s, certs[2], CKA_VALUE);
    ADD_FAILURE() << "unreadable value was read";
  } catch (const ts::Pkcs11Error& e) {
    EXPECT_EQ(e.rv, CKR_DEVICE_ERROR);
  }
  EXPECT_EQ(m.attribute(s, certs[2], CKA_LABEL), bytes_of("ilegible"));  // only CKA_VALUE fails
  EXPECT_TRUE(m.attribute(s, certs[3], CKA_VALUE).empty());

  auto by_id = m.find(s, CKO_CERTIFICATE, Bytes{0x02});
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id[0], certs[1]);
  // An id that matches nothing gives an empty result, not an error.
  EXPECT_TRUE(m.find(s, CKO_CERTIFICATE, Bytes{0x09}).empty());

  m.login(s, PIN);
  EXPECT_EQ(m.find(s, CKO_PRIVATE_KEY).size(), 2u);
  // Login adds the two private keys to the four certificates already visible, in the same session.
  EXPECT_EQ(m.find(s).size(), 6u);
  CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ(m->C_GetAttributeValue(s, only_key(m, s, "01"), &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
  // For an attribute it will not reveal, PKCS#11 sets the length to CK_UNAVAILABLE_INFORMATION, so
  // a caller must test for that value before using the length to size a buffer.
  EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(m->C_DigestInit(s, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

// Configured flags replace the defaults instead of adding to them: "count low" expects just its
// two flags. Only the locked flag stops a login with the right PIN; a low count or a final try is
// reported and the login still succeeds.
TEST(FakeModule, PinFlagsAreReportedAndLoginFollowsThem) {
  struct Case {
    std::string name;
    json flags;
    std::string pin;
    CK_FLAGS expected_flags;
    CK_RV expected_login;
  } cases[] = {
      {"default", nullptr, PIN, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED, CKR_OK},
      {"count low", json::array({"CKF_TOKEN_INITIALIZED", "CKF_USER_PIN_COUNT_LOW"}), PIN,
       CKF_TOKEN_INITIALIZED | CKF_USER_PIN_COUNT_LOW, CKR_OK},
      {"final try", json::array({"CKF_USER_PIN_FINAL_TRY", "CKF_USER_PIN_COUNT_LOW"}), PIN,
       CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, CKR_OK},
      {"locked", json::array({"CKF_USER_PIN_LOCKED", "CKF_LOGIN_REQUIRED"}), PIN,
       CKF_USER_PIN_LOCKED | CKF_LOGIN_REQUIRED, CKR_PIN_LOCKED},
      {"number", 0x20000 | 0x400, PIN, CKF_USER_PIN_FINAL_TRY | CKF_TOKEN_INITIALIZED, CKR_OK},
      {"wrong pin", nullptr, "0000", CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED,
       CKR_PIN_INCORRECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = token_config();
    // A null in the table leaves the "flags" key out altogether, which is what selects the
    // defaults.
    if (!c.flags.is_null()) cfg["slots"][0]["flags"] = c.flags;
    ts::FakeModule fake(cfg);
    ts::Pkcs11Module m(ts::FakeModule::module_path());
    ASSERT_EQ(m.initialize(), CKR_OK);
    CK_TOKEN_INFO info = m.token_info(SLOT);
    EXPECT_EQ(info.flags, c.expected_flags);
    EXPECT_EQ(ts::padded_text(info.label, sizeof info.label), "Rig Token");
    // Token labels are 32 bytes, padded with blanks and without a terminating zero: 9 characters
    // of text and 23 spaces.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Rig Token" + std::string(23, ' '));
    EXPECT_EQ(ts::padded_text(info.serialNumber, sizeof info.serialNumber), "RIG0001");
    CK_SESSION_HANDLE s = m.open_session(SLOT);
    EXPECT_EQ(m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(c.pin.data())),
                         c.pin.size()),
              c.expected_login);
    // Attempts are counted whatever their outcome, so the wrong PIN and the locked token also give
    // 1. Each case has its own FakeModule, which keeps the counts separate.
    EXPECT_EQ(fake.counters().logins, 1);
  }
}

TEST(FakeModule, FailureRuleFiresAfterNCallsAndSurvivesReload) {
  json cfg = token_config();
  cfg["slots"].push_back({{"id", 8}, {"label", "Other"}});
  // "after" is how many matching calls pass first, and "times" how many are then refused. With 2
  // and 1, four C_Sign calls give OK, OK, error, OK. "slot" confines the second rule to slot 5.
  cfg["failures"] = json::array({
      {{"fn", "C_Sign"}, {"rv", "CKR_DEVICE_ERROR"}, {"after", 2}, {"times", 1}},
      {{"fn", "C_OpenSession"}, {"rv", "CKR_TOKEN_NOT_RECOGNIZED"}, {"after", 1}, {"slot", SLOT}},
  });
  ts::FakeModule fake(cfg);
  {
    ts::Pkcs11Module m(ts::FakeModule::module_path());
    ASSERT_EQ(m.initialize(), CKR_OK);
    CK_SESSION_HANDLE s = m.open_session(SLOT, true);
    m.login(s, PIN);
    CK_OBJECT_HANDLE key = only_key(m, s, "01");
    std::vector<CK_RV> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(sign_rv(m, s, key));
    EXPECT_EQ(seen, (std::vector<CK_RV>{CKR_OK, CKR_OK, CKR_DEVICE_ERROR, CKR_OK}));
  }
  {
    // A fresh load counts on: the second session on slot 5 fails, slot 8 is untouched.
    ts::Pkcs11Module m(ts::FakeModule::module_path());
    ASSERT_EQ(m.initialize(), CKR_OK);
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    // The block above used the one C_OpenSession allowed on slot 5, so this one is refused
    // although the module was loaded again.
    EXPECT_EQ(m->C_OpenSession(SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_NO_THROW(m.open_session(8));
  }
  ts::Counters c = fake.counters();
  EXPECT_EQ(c.refused, 2);
  EXPECT_EQ(c.count("refused C_Sign"), 1);
  EXPECT_EQ(c.count("refused C_OpenSession"), 1);
  // Refused calls are left out of the ordinary counters: four C_Sign calls less one refused give
  // 3, and the sessions opened are the first on slot 5 and the one on slot 8.
  EXPECT_EQ(c.signs, 3);
  EXPECT_EQ(c.sessions_opened, 2);

  fake.write();  // a rewritten file starts the counts afresh
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  // Had the old count survived the rewrite, the rule with "after" 1 would refuse this session too.
  EXPECT_NO_THROW(m.open_session(SLOT));
}

TEST(FakeModule, DeviceRemovedCanPullTheToken) {
  ts::FakeModule fake(token_config());
  // With neither "after" nor "times", the rule fires on the first C_Sign.
  fake.add_failure({{"fn", "C_Sign"}, {"rv", "CKR_DEVICE_REMOVED"}, {"pull_token", true}});
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.open_session(SLOT, true);
  m.login(s, PIN);
  EXPECT_EQ(sign_rv(m, s, only_key(m, s, "01")), CKR_DEVICE_REMOVED);

  EXPECT_TRUE(m.slots(true).empty());
  // The slot outlives its token: it is still listed when slots without a token are included.
  EXPECT_EQ(m.slots(false), std::vector<CK_SLOT_ID>{SLOT});
  CK_TOKEN_INFO info;
  EXPECT_EQ(m->C_GetTokenInfo(SLOT, &info), CKR_TOKEN_NOT_PRESENT);
  // A session that was open when the token went answers CKR_DEVICE_REMOVED, while calls addressing
  // the slot answer CKR_TOKEN_NOT_PRESENT. Closing the old session still succeeds, so cleanup code
  // can run as usual.
  EXPECT_EQ(m->C_Logout(s), CKR_DEVICE_REMOVED);
  EXPECT_EQ(m->C_CloseSession(s), CKR_OK);
  CK_SESSION_HANDLE again = CK_INVALID_HANDLE;
  EXPECT_EQ(m->C_OpenSession(SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_TOKEN_NOT_PRESENT);
  ASSERT_EQ(m.finalize(), CKR_OK);

  ASSERT_EQ(m.initialize(), CKR_OK);
  EXPECT_TRUE(m.slots(true).empty()) << "the token stays pulled across loads";
  ASSERT_EQ(m.finalize(), CKR_OK);
  // Rewriting the configuration puts the token back; finalizing and initializing again did not.
  fake.write();
  ASSERT_EQ(m.initialize(), CKR_OK);
  EXPECT_EQ(m.slots(true), std::vector<CK_SLOT_ID>{SLOT});
  EXPECT_EQ(fake.counters().open_sessions(), 0);
}

// Any code can pull the token (a module answers the call during which the
// token goes with CKR_TOKEN_NOT_PRESENT as well), and "trace_calls" lists
// the calls served, with what they were about.
TEST(FakeModule, TokenNotPresentPullsAndCallsAreTraced) {
  json cfg = token_config();
  cfg["trace_calls"] = true;
  ts::FakeModule fake(cfg);
  fake.add_failure({{"fn", "C_FindObjectsInit"}, {"rv", "CKR_TOKEN_NOT_PRESENT"}, {"after", 1}, {"pull_token", true}});
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  CK_SESSION_HANDLE s = m.open_session(SLOT, true);
  m.login(s, PIN);
  // The handle is not needed. This search uses up the one C_FindObjectsInit that "after" lets
  // through, so the certificate search below is the call that pulls the token.
  only_key(m, s, "01");
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof cls};
  EXPECT_EQ(m->C_FindObjectsInit(s, &tmpl, 1), CKR_TOKEN_NOT_PRESENT);
  EXPECT_TRUE(m.slots(true).empty());
  EXPECT_EQ(m->C_Logout(s), CKR_DEVICE_REMOVED);
  ASSERT_EQ(m.finalize(), CKR_OK);
  const std::vector<std::string> calls = fake.calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "C_Initialize");
  EXPECT_EQ(calls[1], "C_OpenSession rw");
  EXPECT_EQ(calls[2], "C_Login");
  EXPECT_EQ(calls[3], "C_FindObjectsInit private_keys");
  // The refused search appears in the trace as well. It is looked up by content, since the calls
  // between the two searches are not fixed by this test.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "C_FindObjectsInit certificates"), calls.end());
  EXPECT_EQ(calls.back(), "C_Finalize");
}

TEST(FakeModule, LifecycleCodesAndConfigurationReread) {
  ts::FakeModule fake(token_config());
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  CK_ULONG n = 0;
  EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(m->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(m.initialize(), CKR_OK);
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);

  // Sessions left open are closed, and counted, by C_Finalize.
  m.open_session(SLOT);
  m.open_session(SLOT, true);
  ASSERT_EQ(m.finalize(), CKR_OK);
  ts::Counters c = fake.counters();
  EXPECT_EQ(c.initialize, 1);
  EXPECT_EQ(c.finalize, 1);
  EXPECT_EQ(c.sessions_opened, 2);
  // Neither session was closed by the test, so both closings come from C_Finalize.
  EXPECT_EQ(c.sessions_closed, 2);

  // Changes only the configuration held in memory; write() puts it in the file, and the next
  // C_Initialize picks it up.
  fake.slot(SLOT)["label"] = "Renamed";
  fake.write();
  ASSERT_EQ(m.initialize(), CKR_OK);
  CK_TOKEN_INFO info = m.token_info(SLOT);
  EXPECT_EQ(ts::padded_text(info.label, sizeof info.label), "Renamed");
  ASSERT_EQ(m.finalize(), CKR_OK);

  // A broken configuration fails C_Initialize and leaves the module usable later.
  ts::write_file(fake.config_path(), "{not json");
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Only the file was spoilt, so writing the configuration from memory again repairs it.
  fake.write();
  EXPECT_EQ(m.initialize(), CKR_OK);
  ASSERT_EQ(m.finalize(), CKR_OK);

  // An injected "already initialised" leaves the module usable, as when
  // another user of the process initialised it; another code leaves it down.
  fake.add_failure({{"fn", "C_Initialize"}, {"rv", "CKR_CRYPTOKI_ALREADY_INITIALIZED"}, {"times", 1}});
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(m.slots(true), std::vector<CK_SLOT_ID>{SLOT});
  EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
  // Assigning the whole array drops the earlier rule. Unlike add_failure, an edit through config()
  // is followed by write() to take effect.
  fake.config()["failures"] = json::array({{{"fn", "C_Initialize"}, {"rv", "CKR_DEVICE_ERROR"}, {"times", 1}}});
  fake.write();
  EXPECT_EQ(m->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(m->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  // "times" 1 was spent on the refused call, so this attempt succeeds.
  EXPECT_EQ(m.initialize(), CKR_OK);
}

TEST(FakeModule, CountersAddUpUnderConcurrentUse) {
  ts::FakeModule fake(token_config());
  ts::Pkcs11Module m(ts::FakeModule::module_path());
  ASSERT_EQ(m.initialize(), CKR_OK);
  CK_SESSION_HANDLE main_session = m.open_session(SLOT, true);
  m.login(main_session, PIN);  // the login holds for every session of the token
  CK_OBJECT_HANDLE key = only_key(m, main_session, "01");

  constexpr int THREADS = 8, ROUNDS = 5;
  std::vector<std::thread> workers;
  // One element per thread, so each worker writes only its own and no lock is needed.
  std::vector<int> failures(THREADS, 0);
  for (size_t t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop goes on changing it; the other captures are
    // references, kept valid by joining before they go out of scope.
    workers.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        // The raw calls return codes, which become counts here; an exception leaving a thread
        // function would end the process. After a failed open, continue avoids using an invalid
        // handle.
        if (m->C_OpenSession(SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
          ++failures[t];
          continue;
        }
        // key was found through main_session and is used here from another session, as object
        // handles are not tied to the session that found them.
        if (sign_rv(m, s, key) != CKR_OK) ++failures[t];
        if (m->C_CloseSession(s) != CKR_OK) ++failures[t];
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), THREADS);
  // Closes main_session, the only one the workers did not open and close themselves.
  m->C_CloseAllSessions(SLOT);
  ASSERT_EQ(m.finalize(), CKR_OK);

  ts::Counters c = fake.counters();
  // 8 threads times 5 rounds is 40 sessions, plus main_session makes 41. A lost update between
  // threads would show up as a smaller number.
  EXPECT_EQ(c.sessions_opened, THREADS * ROUNDS + 1);
  EXPECT_EQ(c.sessions_closed, c.sessions_opened);
  EXPECT_EQ(c.signs, THREADS * ROUNDS);
  EXPECT_EQ(c.logins, 1);
  EXPECT_EQ(c.initialize, c.finalize);
}
