/*
 * Issues X.509 certificates for tests from a self-signed root that is built on first use and
 * shared by the whole process. Each request takes a key, fills in a certificate from the spec,
 * signs it with the root's key and only then encodes it, because the DER, PEM and fingerprint must
 * cover the signature. Results come back in memory and as files in the root's temporary folder.
 * RSA keys go through an on-disk pool that outlives the process, while other key types are
 * generated each time. One mutex guards the serial counter and the use of the root's key, and
 * failures caught here surface as std::runtime_error.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace quelvar::testsupport {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

// Null means the type has no named curve, which sends generate_key on to its EdDSA and RSA
// branches.
const char* curve_of(KeyType type) {
  switch (type) {
    case KeyType::ec: return "P-256";
    case KeyType::ec_p384: return "P-384";
    case KeyType::ec_p521: return "P-521";
    case KeyType::rsa:
    case KeyType::ed25519:
    case KeyType::ed448: break;
  }
  return nullptr;
}

EVP_PKEY* generate_key(KeyType type) {
  const char* curve = curve_of(type);
  // EVP_PKEY_Q_keygen is variadic: "EC" reads a curve name and "RSA" reads a size_t. The cast on
  // 2048 is needed because a plain int would be read back as the wrong type.
  EVP_PKEY* key = curve                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)
                  : type == KeyType::ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                  : type == KeyType::ed448   ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (!key) fail("key generation failed");
  return key;
}

// RSA key generation costs a few hundred milliseconds, and every test runs in
// a process of its own, so RSA keys come from a pool of key files kept per
// user: the n-th RSA key a process asks for is pool entry n, made on first
// need. Keys therefore differ within a process (a test that picks the wrong
// key still fails) while runs after the first generate none.
// QUELVAR_TEST_KEY_CACHE names another folder, or "off".
std::string key_pool_dir() {
  const char* over = std::getenv("QUELVAR_TEST_KEY_CACHE");
  // An empty result means no pool, and pooled_rsa_key then generates a new key on every call.
  if (over && std::string(over) == "off") return {};
  std::string dir;
  // A variable that is set but empty counts as unset and falls through to the per-user default.
  if (over && *over) {
    dir = over;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quelvar-test-keys-" + std::to_string(::getuid());
  }
  ::mkdir(dir.c_str(), 0700);
  // Only a folder of our own, that nobody else can write into, is trusted.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the directory test even if its target
  // is a folder. 022 are the write bits of group and others: mode 0755 passes, while 0775 leaves
  // 020 and turns the pool off.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022))
    return {};
  return dir;
}

// Returns null both for a file that cannot be opened and for one that does not parse, so the
// caller replaces either with a new key. The caller owns the result.
EVP_PKEY* read_key_file(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

std::string key_pem_of(EVP_PKEY* key);

EVP_PKEY* pooled_rsa_key(const std::string& name) {
  // Resolved once per process; changing the environment after the first RSA key has no effect.
  static const std::string dir = key_pool_dir();
  if (dir.empty()) return generate_key(KeyType::rsa);
  std::string path = dir + "/" + name + ".pem";
  if (EVP_PKEY* key = read_key_file(path)) return key;
  EVP_PKEY* key = generate_key(KeyType::rsa);
  // Written aside and renamed: a concurrent process never reads half a key.
  std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  try {
    // Storing the key is optional: if writing throws, the leftover is removed and the caller still
    // gets its key. When two processes make the same entry at once, the last rename wins and each
    // goes on with the key it holds in memory.
    write_file(tmp, key_pem_of(key));
    std::rename(tmp.c_str(), path.c_str());
  } catch (const std::exception&) {
    std::remove(tmp.c_str());
  }
  return key;
}

EVP_PKEY* new_key(KeyType type) {
  // Atomic because threads may issue certificates together: the first RSA request gets rsa2048-0,
  // the next rsa2048-1. The root's key has a name of its own and uses up no number.
  static std::atomic<int> next_rsa{0};
  if (type != KeyType::rsa) return generate_key(type);
  return pooled_rsa_key("rsa2048-" + std::to_string(next_rsa++));
}

void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  // The explicit length means the value is not read up to a terminator; -1 and 0 append it as a
  // new, separate name component.
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0))
    fail(std::string("cannot set ") + field);
}

// The value uses OpenSSL's configuration syntax, including a leading "critical,". The context
// supplies the certificates that some values read: "hash" takes the public key of cert, and
// "keyid" takes the subject key identifier of issuer. Both must therefore be set before the call.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad extension value " + value);
  // X509_add_ext stores a copy, so the local extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void add_raw_ext(X509* cert, const RawExtension& raw) {
  // The 1 accepts dotted numbers only, not names such as "keyUsage".
  ASN1_OBJECT* oid = OBJ_txt2obj(raw.oid.c_str(), 1);
  if (!oid) fail("bad OID " + raw.oid);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  // The bytes are wrapped as they come, with no check that they fit the OID; tests use this to
  // build broken extensions.
  ASN1_OCTET_STRING_set(value, raw.der.data(), static_cast<int>(raw.der.size()));
  // The new extension copies both the OID and the value, so they can be freed before the result is
  // checked.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, raw.critical ? 1 : 0, value);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (!ext) fail("cannot build extension " + raw.oid);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::vector<unsigned char> der_of(X509* cert) {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which must go back through
  // OPENSSL_free after the copy.
  int len = i2d_X509(cert, &der);
  if (len <= 0) fail("cannot encode certificate");
  std::vector<unsigned char> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminator, so it is copied by length before
  // BIO_free releases it.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so read_key_file can load the result without prompting.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

void set_validity(X509* cert, double not_before_days, double not_after_days) {
  // Offsets count from the current time: -1 day becomes -86400 seconds, and 1.0 / 24 becomes about
  // 3600.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(not_before_days * 86400.0));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(not_after_days * 86400.0));
}

std::string join(const std::vector<std::string>& items, const std::string& prefix) {
  std::string out;
  // The prefix goes on every item: {"a", "b"} with "email:" gives "email:a,email:b". An empty list
  // gives an empty string, which the callers test for beforehand.
  for (const auto& item : items) out += (out.empty() ? "" : ",") + prefix + item;
  return out;
}

}  // namespace

std::string sha256_hex(const std::vector<unsigned char>& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(std::vector<unsigned char>(md, md + len));
}

TestCa& TestCa::instance() {
  static TestCa ca;
  return ca;
}

TestCa::TestCa() {
  EVP_PKEY* key = pooled_rsa_key("ca-rsa2048");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Ten years on either side of now, wide enough to contain test certificates that expired long
  // ago.
  set_validity(cert, -3650, 3650);
  X509_NAME* name = X509_get_subject_name(cert);
  add_name_entry(name, "O", "Quelvar Tests");
  add_name_entry(name, "CN", COMMON_NAME);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert, key, EVP_sha256())) fail("cannot sign the CA certificate");
  key_ = key;
  cert_ = cert;
  cert_der_ = der_of(cert);
  cert_pem_path_ = dir_.file("ca.pem");
  write_file(cert_pem_path_, pem_of(cert));
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

IssuedCert TestCa::issue(const CertSpec& spec) {
  // Owned by smart pointers because fail() can throw at any later step.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(new_key(spec.key_type), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509* ca = static_cast<X509*>(cert_);

  long serial = 0;
  {
    // Held just for the counter, so certificates are built in parallel; serials start at 1000 and
    // also name the files.
    std::lock_guard<std::mutex> lock(mutex_);
    serial = next_serial_++;
  }
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  set_validity(cert.get(), spec.not_before_days, spec.not_after_days);
  X509_NAME* name = X509_get_subject_name(cert.get());
  add_name_entry(name, "CN", spec.cn);
  add_name_entry(name, "serialNumber", spec.serial_number);
  add_name_entry(name, "emailAddress", spec.email);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  X509_set_pubkey(cert.get(), key.get());

  add_ext(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  // The default spec gives "critical,digitalSignature,nonRepudiation"; an empty list leaves the
  // extension out altogether.
  if (!spec.key_usage.empty()) add_ext(cert.get(), ca, NID_key_usage, "critical," + join(spec.key_usage, ""));
  if (!spec.san_emails.empty()) add_ext(cert.get(), ca, NID_subject_alt_name, join(spec.san_emails, "email:"));
  add_ext(cert.get(), ca, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  // Appended without looking for duplicates: a spec that supplies its own keyUsage here must also
  // empty key_usage, or the certificate carries two.
  for (const auto& raw : spec.raw_extensions) add_raw_ext(cert.get(), raw);

  {
    // The root's key is shared by all threads, so signing is done one at a time.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!X509_sign(cert.get(), static_cast<EVP_PKEY*>(key_), EVP_sha256())) fail("cannot sign certificate");
  }

  IssuedCert out;
  out.spec = spec;
  out.serial = serial;
  out.der = der_of(cert.get());
  out.pem = pem_of(cert.get());
  out.fingerprint = sha256_hex(out.der);
  out.der_b64 = to_base64(out.der);
  std::string stem = dir_.file("cert-" + std::to_string(serial));
  out.cert_pem_path = stem + ".pem";
  out.cert_der_path = stem + ".der";
  out.key_pem_path = stem + "-key.pem";
  write_file(out.cert_pem_path, out.pem);
  write_file(out.cert_der_path, std::string(out.der.begin(), out.der.end()));
  write_file(out.key_pem_path, key_pem_of(key.get()));
  return out;
}

IssuedCert issue_cert(const CertSpec& spec) { return TestCa::instance().issue(spec); }

}  // namespace quelvar::testsupport
