// Certificates issued by the test CA carry what each test's certificate request asked for.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "support/testsupport.hpp"

namespace ts = quelvar::testsupport;

namespace {

// Owns the parsed certificate. x is null when the DER does not parse, so a test must check it
// before calling the readers; X509_free accepts null.
struct Parsed {
  X509* x = nullptr;
  explicit Parsed(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~Parsed() { X509_free(x); }
  // An attribute missing from the subject gives a negative length and so an empty string. Values
  // longer than 255 bytes are cut to fit the buffer.
  std::string subject(int nid) const {
    char buf[256] = {};
    return X509_NAME_get_text_by_NID(X509_get_subject_name(x), nid, buf, sizeof buf) < 0 ? "" : buf;
  }
  std::vector<std::string> san_emails() const {
    std::vector<std::string> out;
    // Null when the certificate has no such extension; the loop condition then skips the body, the
    // free does nothing and the list stays empty.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_EMAIL)
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.rfc822Name)),
                         ASN1_STRING_length(n->d.rfc822Name));
    }
    GENERAL_NAMES_free(names);
    return out;
  }
  // Seconds from now to the time (negative: in the past).
  static long from_now(const ASN1_TIME* t) {
    // A null start means the current time. Days and seconds carry the same sign: an hour ago is 0
    // days and -3600 seconds, ten days ahead is 864000 in total.
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, nullptr, t);
    return days * 86400L + secs;
  }
};

}  // namespace

// Issues one certificate for each row and reads it back with OpenSSL, so a new kind of certificate
// needs only a new row.
TEST(TestCa, IssuesWhatTheSpecAsksFor) {
  struct Case {
    std::string name;
    ts::CertSpec spec;
    long key_usage;  // X509_get_key_usage bits; UINT32_MAX when absent
    int key_id;
  } cases[] = {
      {"signing, valid",
       {.cn = "José Pérez", .serial_number = "CUIT 20123456789", .email = "jose@example.com",
        .san_emails = {"jose@example.com", "jperez@example.org"}},
       KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION, EVP_PKEY_RSA},
      {"expired, no keyUsage", {.cn = "Vencido", .not_before_days = -400, .not_after_days = -1.0 / 24, .key_usage = {}},
       UINT32_MAX, EVP_PKEY_RSA},
      {"not yet valid, encipherment", {.cn = "Futuro", .not_before_days = 10, .not_after_days = 20,
                                       .key_usage = {"keyEncipherment"}},
       KU_KEY_ENCIPHERMENT, EVP_PKEY_RSA},
      {"nonRepudiation only, EC", {.cn = "Curva", .key_usage = {"nonRepudiation"}, .key_type = ts::KeyType::ec},
       KU_NON_REPUDIATION, EVP_PKEY_EC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::IssuedCert cert = ts::issue_cert(c.spec);
    Parsed p(cert.der);
    ASSERT_NE(p.x, nullptr);
    EXPECT_EQ(p.subject(NID_commonName), c.spec.cn);
    EXPECT_EQ(p.subject(NID_serialNumber), c.spec.serial_number);
    EXPECT_EQ(p.subject(NID_pkcs9_emailAddress), c.spec.email);
    EXPECT_EQ(p.san_emails(), c.spec.san_emails);
    // The spec counts in days: -1.0 / 24 becomes -3600 seconds. The 120 seconds of tolerance cover
    // the time between issuing and this check.
    EXPECT_NEAR(static_cast<double>(Parsed::from_now(X509_get0_notBefore(p.x))), c.spec.not_before_days * 86400, 120);
    EXPECT_NEAR(static_cast<double>(Parsed::from_now(X509_get0_notAfter(p.x))), c.spec.not_after_days * 86400, 120);
    // The cast brings the row's long back to the 32-bit type that OpenSSL returns, so UINT32_MAX
    // compares equal when the extension is absent.
    EXPECT_EQ(X509_get_key_usage(p.x), static_cast<uint32_t>(c.key_usage));

    EXPECT_EQ(cert.fingerprint, ts::sha256_hex(cert.der));
    EXPECT_EQ(cert.fingerprint.size(), 64u);
    EXPECT_EQ(ts::read_bytes(cert.cert_der_path), cert.der);
    EVP_PKEY* pub = X509_get0_pubkey(p.x);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), c.key_id);

    // Signed by the CA, and the key file is the certificate's key.
    Parsed ca(ts::TestCa::instance().cert_der());
    // X509_verify checks the signature alone and not the dates, so the expired and the not yet
    // valid rows pass as well.
    EXPECT_EQ(X509_verify(p.x, X509_get0_pubkey(ca.x)), 1);
    BIO* bio = BIO_new_file(cert.key_pem_path.c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    // Compares the public half of the key file with the certificate's. Unlike the borrowed pub
    // above, key is owned here and must be freed.
    EXPECT_EQ(X509_check_private_key(p.x, key), 1);
    EVP_PKEY_free(key);
  }
}
