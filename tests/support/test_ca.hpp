// A test certification authority that issues end-entity certificates with the
// subject, validity, keyUsage and subjectAltName a test asks for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelvar::testsupport {

enum class KeyType { rsa, ec, ec_p384, ec_p521, ed25519, ed448 };  // RSA 2048, EC P-256, P-384, P-521, EdDSA

// An extension added as given: dotted OID, criticality and the DER of the
// extension value (for deliberately broken extensions, say).
struct RawExtension {
  std::string oid{};
  bool critical = false;
  std::vector<unsigned char> der{};
};

struct CertSpec {
  std::string cn = "Titular de Prueba";     // subject commonName; empty = absent
  std::string serial_number{};              // subject serialNumber, e.g. "CUIT 20123456789"; empty = absent
  std::string email{};                      // subject emailAddress; empty = absent
  std::vector<std::string> san_emails{};    // rfc822Name entries; empty = no subjectAltName
  double not_before_days = -1;              // relative to now; fractions allowed (-1.0 / 24 = an hour ago)
  double not_after_days = 365;
  // keyUsage bit names as OpenSSL spells them (digitalSignature, nonRepudiation,
  // keyEncipherment, dataEncipherment, keyAgreement, ...); empty = no extension.
  std::vector<std::string> key_usage = {"digitalSignature", "nonRepudiation"};
  KeyType key_type = KeyType::rsa;
  std::vector<RawExtension> raw_extensions{};
};

struct IssuedCert {
  std::vector<unsigned char> der;
  std::string pem;
  std::string cert_pem_path;   // files live as long as the process
  std::string cert_der_path;
  std::string key_pem_path;    // unencrypted PKCS#8
  std::string fingerprint;     // lower-case hex SHA-256 of der
  std::string der_b64;
  long serial = 0;             // the certificate's serial number
  CertSpec spec;
};

// One CA per process, made on first use; its files go away at exit.
class TestCa {
 public:
  static TestCa& instance();

  IssuedCert issue(const CertSpec& spec);

  const std::string& cert_pem_path() const { return cert_pem_path_; }
  const std::vector<unsigned char>& cert_der() const { return cert_der_; }
  static constexpr const char* COMMON_NAME = "Quelvar Test CA";

 private:
  TestCa();
  ~TestCa();
  TempDir dir_;
  std::mutex mutex_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string cert_pem_path_;
  std::vector<unsigned char> cert_der_;
  long next_serial_ = 1000;
};

// TestCa::instance().issue(spec)
IssuedCert issue_cert(const CertSpec& spec = {});

// Lower-case hex SHA-256 of some bytes.
std::string sha256_hex(const std::vector<unsigned char>& bytes);

}  // namespace quelvar::testsupport
