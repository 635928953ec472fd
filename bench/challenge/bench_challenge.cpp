// Cost of a challenge login (/sign-challenge's handler, in process) against a
// SoftHSM2 token, beside the bare PKCS#11 calls such a login cannot avoid,
// made here by hand in the same run:
//
//   discovery        load, C_GetSlotList(tokenPresent), release
//   inventory (x2)   load, slot list; per slot C_GetTokenInfo, read-only
//                    session, the three searches (certificates, private
//                    keys, all objects), CKA_VALUE / CKA_LABEL / CKA_ID of
//                    each certificate, close; close all sessions, release
//   key operation    load, read-write session, C_GetTokenInfo, C_Login,
//                    certificate search, CKA_VALUE and CKA_ID, key search,
//                    C_SignInit / C_Sign, C_Logout, close, close all, release
//
// The two alternate, one of each per round, so both meet the same machine.
//
//   quelvar-bench-challenge [--rounds N] [--certs C] [--module path]
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "helper/http/http_app.hpp"
#include "helper/app/layers.hpp"
#include "helper/token/catalogue.hpp"
#include "helper/token/discovery.hpp"
#include "helper/token/endpoints.hpp"
#include "helper/token/inventory.hpp"
#include "helper/token/keyops.hpp"
#include "bench/common/stats.hpp"

// Times a challenge login through its handler against hand-made PKCS#11 calls on a token made for
// the run. make_token comes first: it writes the SoftHSM2 configuration and exports SOFTHSM2_CONF,
// which later module loads and softhsm2-util children take from the environment. The bare
// functions each build their own RawModule, so load, initialise, finalise and unload fall inside
// the timed span. Setup, logins and bare calls report failure by exception, which main turns into
// exit status 2, while 0 and 1 tell whether the median ratios met the goal.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Shared by token creation, the bare C_Login and the JSON request body, so the three cannot drift
// apart.
constexpr const char* kPin = "1234";
// make_token compares exactly five label characters with this, so a label of another length needs
// that count changed too.
constexpr const char* kLabel = "bench";

// Defaults that parse overwrites. The round count applies to each measurement separately, and
// certs concerns the RSA token alone, since the EC token gets one certificate.
struct Options {
  std::string module = "/usr/lib/softhsm/libsofthsm2.so";
  int rounds = 300;
  int certs = 2;
};

// Reads the steady clock, so a change of the system time during a run does not distort a sample.
// Fractions are kept: 1500 microseconds give 1.5.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Turns a PKCS#11 return value into an exception naming the call. The code is padded to eight hex
// digits, so 0xA0 reads 0x000000A0; 24 bytes also hold a full 64-bit value, which takes 2 + 16
// characters and the terminator.
void check(CK_RV rv, const char* what) {
  if (rv == CKR_OK) return;
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(rv));
  throw std::runtime_error(std::string(what) + " falló: " + hex);
}

// ---- the bare module --------------------------------------------------------------

class RawModule {
 public:
  // Loads the module and leaves it initialised, ready for sessions. RTLD_NOW resolves symbols
  // here, so an unresolved one fails at load and not inside a later call. CKF_OS_LOCKING_OK lets
  // the module use the system's own locks.
  explicit RawModule(const std::string& path) {
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
    if (!get_list || get_list(&f_) != CKR_OK) throw std::runtime_error("C_GetFunctionList falló");
    CK_C_INITIALIZE_ARGS init{};
    init.flags = CKF_OS_LOCKING_OK;
    check(f_->C_Initialize(&init), "C_Initialize");
  }
  // Finalise must precede dlclose, because the function table and the code it points to belong to
  // the loaded library. This also runs when a check throws in a function holding a RawModule.
  ~RawModule() {
    f_->C_Finalize(nullptr);
    dlclose(lib_);
  }
  // Not copyable: two owners of the same handle would finalise and unload the module twice.
  RawModule(const RawModule&) = delete;
  RawModule& operator=(const RawModule&) = delete;

  // Gives direct access to the module's functions, as in m->C_Login(...). The return value then
  // belongs to the caller, who wraps it in check where a failure must stop the run.
  CK_FUNCTION_LIST_PTR operator->() const { return f_; }

  // Lists the slots that hold a token, by the usual two calls: a null buffer asks for the count,
  // then the ids are fetched. With no slots the second call is skipped and the result is empty.
  std::vector<CK_SLOT_ID> slots() const {
    CK_ULONG n = 0;
    check(f_->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    std::vector<CK_SLOT_ID> s(n);
    if (n) check(f_->C_GetSlotList(CK_TRUE, s.data(), &n), "C_GetSlotList");
    // The second call rewrites n with the number of ids stored, so the vector is cut to that in
    // case it fell in between.
    s.resize(n);
    return s;
  }

  // Returns the handles of the objects matching tmpl, or of all objects visible to the session
  // when it is empty. The attributes hold pointers to the caller's values, which must stay alive
  // during the call.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) const {
    check(f_->C_FindObjectsInit(s, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> out;
    // Fetches until a batch comes back empty, as a short batch is not taken for the end. With 40
    // matches the calls return 32, 8 and 0.
    for (;;) {
      CK_OBJECT_HANDLE batch[32];
      CK_ULONG n = 0;
      check(f_->C_FindObjects(s, batch, 32, &n), "C_FindObjects");
      if (!n) break;
      out.insert(out.end(), batch, batch + n);
    }
    // A session holds one active search at a time, so this one must be closed before find can run
    // again on it.
    check(f_->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    return out;
  }

  // Reads one attribute of any length: the first call, with a null pointer, fills in ulValueLen
  // and the second copies the bytes. An empty value needs no second call. A refusal by the token,
  // as for a sensitive attribute, throws.
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) const {
    CK_ATTRIBUTE a{t, nullptr, 0};
    check(f_->C_GetAttributeValue(s, o, &a, 1), "C_GetAttributeValue");
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    if (!v.empty()) check(f_->C_GetAttributeValue(s, o, &a, 1), "C_GetAttributeValue");
    return v;
  }

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// Not const, because CK_ATTRIBUTE carries a plain void pointer. Their static lifetime keeps the
// addresses stored in templates valid.
CK_OBJECT_CLASS kCert = CKO_CERTIFICATE, kPriv = CKO_PRIVATE_KEY;
// Takes a reference since the attribute keeps the address of c. A by-value parameter would leave
// it pointing at a dead local.
CK_ATTRIBUTE class_attr(CK_OBJECT_CLASS& c) { return {CKA_CLASS, &c, sizeof c}; }

// The slot list is needed only to see that a token is there; the module is released on return,
// inside the caller's timing.
void bare_discovery(const std::string& path) {
  RawModule m(path);
  if (m.slots().empty()) throw std::runtime_error("sin token");
}

// Works without logging in and drops what it reads: the calls are made for their cost alone.
void bare_inventory(const std::string& path) {
  RawModule m(path);
  auto slots = m.slots();
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info;
    check(m->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
    CK_SESSION_HANDLE s = 0;
    // A slot that refuses a session is skipped, so it does not end the inventory of the others.
    if (m->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) continue;
    auto certs = m.find(s, {class_attr(kCert)});
    m.find(s, {});
    // The keys made here carry CKA_PRIVATE, which hides them from a session without login. The
    // search is expected to find none of them, but its cost still counts.
    m.find(s, {class_attr(kPriv)});
    for (auto c : certs) {
      m.attribute(s, c, CKA_VALUE);
      m.attribute(s, c, CKA_LABEL);
      m.attribute(s, c, CKA_ID);
    }
    m->C_CloseSession(s);
  }
  for (CK_SLOT_ID slot : slots) m->C_CloseAllSessions(slot);
}

// A user session on `slot` and the private key of its first certificate,
// found as the helper finds it (the certificate's value, then its CKA_ID).
CK_OBJECT_HANDLE login_and_find_key(RawModule& m, CK_SLOT_ID slot, CK_SESSION_HANDLE& s) {
  // Hands the open session back through s, so the caller can sign with the returned handle; a
  // handle is of use only while the module stays initialised.
  check(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  CK_TOKEN_INFO info;
  check(m->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
  // Login has to come before the key search, because private objects are not visible until the
  // user is logged in. The const_cast only fits the C signature, which takes a non-const pointer.
  check(m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), std::strlen(kPin)),
        "C_Login");
  auto certs = m.find(s, {class_attr(kCert)});
  // The value is read and dropped to bear its cost. With no certificate on the token, at(0) throws
  // std::out_of_range.
  m.attribute(s, certs.at(0), CKA_VALUE);
  // Kept in a named variable because the search template below points into its bytes.
  Bytes id = m.attribute(s, certs.at(0), CKA_ID);
  // The shared id ties key to certificate: a certificate stored with 0xA0 leads to the private key
  // generated with 0xA0. No match throws through at(0).
  return m.find(s, {class_attr(kPriv), {CKA_ID, id.data(), id.size()}}).at(0);
}

// Signs `in` with `mechanism` (its length asked first, as the helper does),
// then logs out and closes the sessions.
Bytes sign_and_close(RawModule& m, CK_SLOT_ID slot, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                     CK_MECHANISM_TYPE mechanism, unsigned char* in, CK_ULONG in_len) {
  CK_MECHANISM mech{mechanism, nullptr, 0};
  check(m->C_SignInit(s, &mech, key), "C_SignInit");
  CK_ULONG len = 0;
  // A null buffer only asks for the length and leaves the signing operation active, so the next
  // C_Sign needs no new C_SignInit. An RSA-2048 signature takes 256 bytes, a raw P-256 one 64.
  check(m->C_Sign(s, in, in_len, nullptr, &len), "C_Sign");
  Bytes sig(len);
  check(m->C_Sign(s, in, in_len, sig.data(), &len), "C_Sign");
  // The results of these closing calls are not checked: the signature is already in hand.
  m->C_Logout(s);
  m->C_CloseSession(s);
  m->C_CloseAllSessions(slot);
  return sig;
}

// This mechanism hashes inside the token, so the data goes in whole and not as a digest. The
// module is released when m goes out of scope, after the sessions are closed.
Bytes bare_key_operation(const std::string& path, CK_SLOT_ID slot, const Bytes& data) {
  RawModule m(path);
  CK_SESSION_HANDLE s = 0;
  const CK_OBJECT_HANDLE key = login_and_find_key(m, slot, s);
  return sign_and_close(m, slot, s, key, CKM_SHA256_RSA_PKCS, const_cast<unsigned char*>(data.data()), data.size());
}

// The same key operation with a P-256 key: the digest is made here and the
// token signs it with CKM_ECDSA, as the helper does for an EC certificate.
Bytes bare_ec_key_operation(const std::string& path, CK_SLOT_ID slot, const Bytes& data) {
  RawModule m(path);
  CK_SESSION_HANDLE s = 0;
  const CK_OBJECT_HANDLE key = login_and_find_key(m, slot, s);
  CK_MECHANISM_INFO mech_info;
  // The answer itself is not used, but the call is part of the measured cost, and a module that
  // does not know CKM_ECDSA fails here.
  check(m->C_GetMechanismInfo(slot, CKM_ECDSA, &mech_info), "C_GetMechanismInfo");
  // CKM_ECDSA signs a finished digest, so SHA-256's 32 bytes are computed in this process first.
  unsigned char digest[32];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  return sign_and_close(m, slot, s, key, CKM_ECDSA, digest, sizeof digest);
}

// ---- the token ----------------------------------------------------------------------

int run_quiet(const std::vector<std::string>& argv) {
  // posix_spawnp wants pointers to writable strings. This copy owns them and must not change once
  // args points into it.
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  // The argument list ends with a null pointer, as the exec family requires.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Searches PATH and returns an error number directly. Passing environ is what hands
  // SOFTHSM2_CONF to the child.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("no pude ejecutar " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that did not exit normally counts as 128, so callers testing for non-zero see a
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// What store_certificate needs for one object: the subject is kept apart because it goes into its
// own attribute, CKA_SUBJECT, beside the whole certificate.
struct Certificate {
  Bytes der;
  Bytes subject;  // DER of the subject name
};

// Declared ahead because certificate_for, just below, ends in it.
Certificate certificate_of(EVP_PKEY* pub, int serial);

// A certificate for the token's RSA public key, signed by a throwaway issuer.
Certificate certificate_for(const Bytes& modulus, const Bytes& exponent, int serial) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // CKA_MODULUS and CKA_PUBLIC_EXPONENT are big-endian byte strings, the form BN_bin2bn reads.
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder refers to the pushed numbers until this call, so n and e may be freed only after
  // it.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pub = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params);
  Certificate out = certificate_of(pub, serial);
  EVP_PKEY_free(pub);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return out;
}

// A certificate for a public key, signed by a throwaway issuer.
Certificate certificate_of(EVP_PKEY* pub, int serial) {
  // A new key for each certificate, freed at the end. Subject and issuer share one name, yet the
  // signature is not made by the certified key, so the result is not a true self-signed
  // certificate.
  EVP_PKEY* issuer = EVP_EC_gen("P-256");

  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_NAME_new();
  std::string cn = "Titular Bench " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "serialNumber", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("CUIT 20123456789"), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  // Valid from one day ago to 365 days ahead, so a small clock difference does not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
  X509_set_pubkey(x, pub);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x, issuer, EVP_sha256());
  Certificate out;
  // Null asks i2d to allocate the buffer, which then has to go back through OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  // Must be null again: given a non-null pointer, i2d would write into the buffer just freed.
  der = nullptr;
  len = i2d_X509_NAME(name, &der);
  out.subject.assign(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  X509_NAME_free(name);
  EVP_PKEY_free(issuer);
  return out;
}

// A certificate object on the token, with the CKA_ID of its key pair.
void store_certificate(RawModule& m, CK_SESSION_HANDLE s, unsigned char id, const std::string& label,
                       const Certificate& cert) {
  // The attributes point at locals, the by-value id and the caller's strings, which all live until
  // C_CreateObject returns. The session must be read-write, as CKA_TOKEN makes the object a
  // lasting one.
  CK_BBOOL yes = CK_TRUE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_ATTRIBUTE cert_t[] = {{CKA_CLASS, &kCert, sizeof kCert},
                           {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, &id, 1},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                           {CKA_SUBJECT, const_cast<unsigned char*>(cert.subject.data()), cert.subject.size()},
                           {CKA_VALUE, const_cast<unsigned char*>(cert.der.data()), cert.der.size()}};
  CK_OBJECT_HANDLE obj = 0;
  // The 7 is the number of entries in cert_t and must change with it.
  check(m->C_CreateObject(s, cert_t, 7, &obj), "C_CreateObject");
}

// A fresh token with `certs` RSA-2048 key pairs made on it and a certificate
// for each; returns its slot.
CK_SLOT_ID make_token(const fs::path& dir, const std::string& module, int certs) {
  fs::create_directories(dir / "tokens");
  const fs::path conf = dir / "softhsm2.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before softhsm2-util reads it.
  std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string()
                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  // Has to be set before the tool runs and before the module is first initialised, or both would
  // work on another configuration.
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  if (run_quiet({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--pin", kPin, "--so-pin", "5678"}) != 0)
    throw std::runtime_error("softhsm2-util --init-token falló");

  RawModule m(module);
  auto slots = m.slots();
  CK_SLOT_ID slot = 0;
  bool found = false;
  // The tool's output is discarded, so the new token is found again by its label rather than by a
  // reported slot number.
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO info;
    // The label field is blank-padded and has no terminator, hence a comparison of a fixed five
    // characters. The flag leaves out slots whose token is not initialised.
    if (m->C_GetTokenInfo(s, &info) == CKR_OK && std::string(reinterpret_cast<char*>(info.label), 5) == kLabel &&
        (info.flags & CKF_TOKEN_INITIALIZED)) {
      slot = s;
      found = true;
    }
  }
  if (!found) throw std::runtime_error("no encuentro el token recién hecho");
  CK_SESSION_HANDLE s = 0;
  check(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  check(m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), std::strlen(kPin)),
        "C_Login");
  for (int i = 0; i < certs; ++i) {
    // One byte ties key pair and certificate together: 0xA0 for the first, 0xA1 for the second.
    // The cast wraps after 0xFF, so ids stay distinct up to 256 certificates.
    unsigned char id = static_cast<unsigned char>(0xA0 + i);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    // 65537 as a big-endian number: 1 * 65536 + 0 * 256 + 1.
    unsigned char e65537[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE pub_t[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_VERIFY, &yes, sizeof yes},
                            {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e65537, sizeof e65537},
                            {CKA_ID, &id, 1}};
    // CKA_PRIVATE is what makes the login necessary before the key can be found, and CKA_SENSITIVE
    // keeps its value from being read out in plain.
    CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes},
                             {CKA_SIGN, &yes, sizeof yes}, {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_ID, &id, 1}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    check(m->C_GenerateKeyPair(s, &gen, pub_t, 5, priv_t, 5, &pub, &priv), "C_GenerateKeyPair");
    // The public half is read back from the token, so the certificate matches the key generated
    // there. Serials run from 100, which also makes each subject name different.
    Certificate cert = certificate_for(m.attribute(s, pub, CKA_MODULUS), m.attribute(s, pub, CKA_PUBLIC_EXPONENT), 100 + i);
    store_certificate(m, s, id, "Firma " + std::to_string(i), cert);
  }
  m->C_Logout(s);
  m->C_CloseSession(s);
  return slot;
}

// A second token ("ecbench") in the same token folder with one P-256 key
// pair made on it and its certificate; returns its slot and the
// certificate's fingerprint. make_token must have run first.
std::pair<CK_SLOT_ID, std::string> make_ec_token(const std::string& module) {
  if (run_quiet({"softhsm2-util", "--init-token", "--free", "--label", "ecbench", "--pin", kPin, "--so-pin", "5678"}) != 0)
    throw std::runtime_error("softhsm2-util --init-token falló");
  RawModule m(module);
  CK_SLOT_ID slot = 0;
  bool found = false;
  for (CK_SLOT_ID sl : m.slots()) {
    CK_TOKEN_INFO info;
    // The eighth character is the blank padding after the seven-letter label, so a longer name
    // beginning with ecbench does not match.
    if (m->C_GetTokenInfo(sl, &info) == CKR_OK && std::string(reinterpret_cast<char*>(info.label), 8) == "ecbench ") {
      slot = sl;
      found = true;
    }
  }
  if (!found) throw std::runtime_error("no encuentro el token EC recién hecho");
  CK_SESSION_HANDLE s = 0;
  check(m->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  check(m->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), std::strlen(kPin)),
        "C_Login");
  unsigned char id = 0xEC;
  CK_BBOOL yes = CK_TRUE;
  unsigned char p256_oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE pub_t[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_VERIFY, &yes, sizeof yes},
                          {CKA_EC_PARAMS, p256_oid, sizeof p256_oid}, {CKA_ID, &id, 1}};
  CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes}, {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_ID, &id, 1}};
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  check(m->C_GenerateKeyPair(s, &gen, pub_t, 4, priv_t, 5, &pub, &priv), "C_GenerateKeyPair");
  // CKA_EC_POINT is the point wrapped in a DER OCTET STRING.
  const Bytes wrapped = m.attribute(s, pub, CKA_EC_POINT);
  // d2i moves this pointer past what it has read, so it works on a copy and not on the vector's
  // own pointer.
  const unsigned char* p = wrapped.data();
  ASN1_OCTET_STRING* point = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(wrapped.size()));
  if (!point) throw std::runtime_error("CKA_EC_POINT ilegible");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The group must be the curve the token generated the key on, or the point would not form a
  // valid public key.
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, ASN1_STRING_get0_data(point),
                                   static_cast<size_t>(ASN1_STRING_length(point)));
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  // The results of the steps above are not tested one by one; a key that could not be built shows
  // up here as null.
  if (!key) throw std::runtime_error("clave pública EC ilegible");
  Certificate cert = certificate_of(key, 900);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  ASN1_OCTET_STRING_free(point);
  store_certificate(m, s, id, "Firma EC", cert);
  m->C_Logout(s);
  m->C_CloseSession(s);
  // Returned because the login request names its certificate by this fingerprint, while the bare
  // calls need the slot.
  return {slot, quelvar::token::fp_of_cert(cert.der)};
}

// ---- the challenge ---------------------------------------------------------------------

// One POST /sign-challenge through its handler, as the server would call it
// once the guards let it through.
void challenge(const std::string& body) {
  // Builds the request in memory, so no socket or connection time enters the sample.
  quelvar::http::RequestHead raw;
  raw.method = "POST";
  raw.path = "/sign-challenge";
  quelvar::http::Request req(raw, body);
  quelvar::http::Response res;
  quelvar::token::sign_challenge_endpoint(req, res);
  // Any other status ends the run, so a refused login cannot pass as a fast sample.
  if (res.status != 200) throw std::runtime_error("/sign-challenge respondió " + std::to_string(res.status) + ": " + res.body);
}

using quelvar::bench::Summary;

// p90 over the rounds.
Summary summarise(std::vector<double> v) { return quelvar::bench::summarise(std::move(v), 0.9); }

// The widths match the heading that main prints; s.tail is the p90 set by summarise.
void row(const char* what, const Summary& s) {
  std::printf("| %-44s | %5zu | %7.3f | %7.3f | %7.3f | %7.3f |\n", what, s.n, s.median, s.tail, s.min, s.max);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it. For "--rounds 50", i goes from 1 to 2 here and
    // the loop continues at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " necesita un valor");
      return argv[++i];
    };
    if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--certs") o.certs = std::stoi(value());
    else if (a == "--module") o.module = value();
    else throw std::runtime_error("opción desconocida: " + a);
  }
  // Zero rounds would leave nothing to summarise, and without a certificate there is no key to
  // sign with.
  if (o.rounds < 1 || o.certs < 1) throw std::runtime_error("--rounds y --certs deben ser positivos");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quelvar-bench-challenge-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp falló");
    const fs::path dir = tmpl;
    // Built before the token, so the folder also goes when a later step throws. The error_code
    // overload keeps remove_all from reporting failure by exception inside a destructor.
    struct Cleanup {
      fs::path d;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(d, ec);
      }
    } cleanup{dir};

    const CK_SLOT_ID slot = make_token(dir, o.module, o.certs);
    quelvar::common::set_availability({true, true, true});
    // Takes an existing provider entry and changes only its module list, then makes it the sole
    // one, so the helper is directed to the same library as the bare calls.
    auto prov = quelvar::token::ALL_SUPPORTED_TOKENS().front();
    prov.dlls = {o.module};
    quelvar::token::testing::set_supported_tokens({prov});

    const std::string nonce = "desafío-de-ingreso-0123456789abcdef";
    const std::string body = nlohmann::json{{"nonce", nonce}, {"pin", kPin}}.dump();
    // The bare side signs the nonce's own bytes, without the JSON around them.
    const Bytes data(nonce.begin(), nonce.end());
    challenge(body);  // warm-up, and a check that it signs
    bare_key_operation(o.module, slot, data);

    // Each round: one login through the handler, then the bare calls it
    // cannot avoid (discovery, two inventories, the key operation).
    auto rounds = [&](const std::string& login, auto&& key_operation) {
      std::vector<double> ours, bare;
      for (int i = 0; i < o.rounds; ++i) {
        auto t0 = Clock::now();
        challenge(login);
        ours.push_back(ms_since(t0));
        t0 = Clock::now();
        bare_discovery(o.module);
        bare_inventory(o.module);
        bare_inventory(o.module);
        key_operation();
        bare.push_back(ms_since(t0));
      }
      return std::pair{summarise(ours), summarise(bare)};
    };
    const auto [a, b] = rounds(body, [&] { bare_key_operation(o.module, slot, data); });

    // The parts on their own, for reading the totals.
    auto timed = [&](auto&& f) {
      std::vector<double> v;
      for (int i = 0; i < o.rounds; ++i) {
        auto t0 = Clock::now();
        f();
        v.push_back(ms_since(t0));
      }
      return summarise(v);
    };
    const Summary our_inventory = timed([] {
      if (!quelvar::token::list_slots_with_tokens().ok) throw std::runtime_error("inventario fallido");
    });
    // Called directly with the nonce, so the handler's work around it is not in this row.
    const Summary our_sign = timed([&] { quelvar::token::sign_with_token(data, kPin, std::nullopt, std::nullopt); });
    const Summary discovery = timed([&] { bare_discovery(o.module); });
    const Summary inventory = timed([&] { bare_inventory(o.module); });
    const Summary key_op = timed([&] { bare_key_operation(o.module, slot, data); });

    // The same login with an EC P-256 key on a second token (made after every
    // RSA row, so those keep their one-token figures).
    const auto [ec_slot, ec_fp] = make_ec_token(o.module);
    // The fingerprint names the second token's certificate, as the RSA certificates are still
    // there on the first.
    const std::string ec_body = nlohmann::json{{"nonce", nonce}, {"pin", kPin}, {"cert_fingerprint", ec_fp}}.dump();
    challenge(ec_body);
    bare_ec_key_operation(o.module, ec_slot, data);
    // From here the inventories walk both tokens, on the bare side too, so these totals are to be
    // compared with each other and not with the RSA rows.
    const auto [a_ec, b_ec] = rounds(ec_body, [&] { bare_ec_key_operation(o.module, ec_slot, data); });
    const Summary ec_key_op = timed([&] { bare_ec_key_operation(o.module, ec_slot, data); });

    std::printf("| %-44s | %5s | %7s | %7s | %7s | %7s |\n", "measurement (ms)", "n", "median", "p90", "min", "max");
    std::printf("|----------------------------------------------|------:|--------:|--------:|--------:|--------:|\n");
    row("challenge login (/sign-challenge handler)", a);
    row("bare PKCS#11 calls it cannot avoid", b);
    row("  our inventory (list_slots_with_tokens)", our_inventory);
    row("  our sign_with_token alone", our_sign);
    row("  bare discovery (load, slot list, release)", discovery);
    row("  bare inventory", inventory);
    row("  bare key operation", key_op);
    row("challenge login, EC P-256 (second token)", a_ec);
    row("bare PKCS#11 calls it cannot avoid, EC", b_ec);
    row("  bare EC key operation (CKM_ECDSA)", ec_key_op);
    // Medians keep a few slow rounds from deciding the result: 12 ms against 10 ms prints 1.200.
    std::printf("\nratio of medians: %.3f (goal: at most 1.3), %d certificate(s) on the token\n", a.median / b.median,
                o.certs);
    std::printf("ratio of medians, EC P-256: %.3f (goal: at most 1.3)\n", a_ec.median / b_ec.median);
    // Both ratios must hold: 1.2 for RSA with 1.4 for EC still exits with 1.
    return a.median / b.median <= 1.3 && a_ec.median / b_ec.median <= 1.3 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quelvar-bench-challenge: %s\n", e.what());
    return 2;
  }
}
