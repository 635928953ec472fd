// Certificate records: decoding by OID, validity arithmetic, keyUsage,
// fingerprints and the representative certificate of a slot.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cerrno>
#include <chrono>

#include "helper/token/inventory.hpp"
#include "support/test_ca.hpp"
#include "token_env.hpp"

namespace tk = quelvar::token;
namespace ts = quelvar::testsupport;
using quelvar::tokentest::build_cert;
using quelvar::tokentest::FixedCert;

namespace {

// Real time, for certificates from issue_cert, whose dates are relative to the moment of issue.
std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The fixed default time keeps results independent of the day the test runs.
tk::cert_info decode(const FixedCert& f, std::int64_t now = 1700000000) {
  return tk::cert_info_from_der(build_cert(f), now);
}

}  // namespace

TEST(CertDecode, SubjectAndIssuerAttributes) {
  struct Case {
    FixedCert cert;
    std::string cn, cuit, email;
  };
  // Expected values are common name, CUIT and e-mail, with an empty string for an absent
  // attribute. The first case has an address in both places and expects the subject's to win over
  // the subjectAltName.
  const Case cases[] = {
      {{.subject = {{NID_commonName, "Ana Pérez"}, {NID_serialNumber, "CUIT 20123456789"},
                    {NID_pkcs9_emailAddress, "ana@ejemplo.example"}},
        .san = {"email:otra@ejemplo.example"}},
       "Ana Pérez", "20123456789", "ana@ejemplo.example"},
      // only the exact "CUIT " prefix goes
      {{.subject = {{NID_serialNumber, "cuit 20123456789"}}}, "", "cuit 20123456789", ""},
      {{.subject = {{NID_serialNumber, "CUIT20123456789"}}}, "", "CUIT20123456789", ""},
      {{.subject = {{NID_serialNumber, "DNI 30111222"}}}, "", "DNI 30111222", ""},
      // the last occurrence of a type counts
      {{.subject = {{NID_commonName, "Primero"}, {NID_commonName, "Último"}}}, "Último", "", ""},
      // e-mail only in subjectAltName: its first rfc822Name
      {{.subject = {{NID_commonName, "Bea"}},
        .san = {"DNS:bea.example", "email:uno@ejemplo.example", "email:dos@ejemplo.example"}},
       "Bea", "", "uno@ejemplo.example"},
  };
  // No case names an issuer, so all of them expect the same one.
  for (const auto& c : cases) {
    tk::cert_info info = decode(c.cert);
    EXPECT_EQ(info.common_name, c.cn);
    EXPECT_EQ(info.cuit, c.cuit);
    EXPECT_EQ(info.email, c.email);
    EXPECT_EQ(info.issuer_cn, "Emisor Fijo");
  }
}

// The serial does not fit in 64 bits, so it must survive as decimal text rather than pass through
// an integer. The two dates check that years on both sides of 2000 and beyond 2049 come out with
// four digits and an explicit UTC offset.
TEST(CertDecode, SerialDatesFingerprintAndEncoding) {
  FixedCert f{.subject = {{NID_commonName, "X"}},
              .serial_dec = "1208925819614629174706177",  // 2^80 + 1
              .not_before = "19991231235959Z",
              .not_after = "20510704120000Z"};  // GeneralizedTime beyond 2049
  tk::Bytes der = build_cert(f);
  tk::cert_info info = tk::cert_info_from_der(der, 1700000000);
  EXPECT_EQ(info.serial_number, "1208925819614629174706177");
  EXPECT_EQ(info.valid_from, "1999-12-31T23:59:59+00:00");
  EXPECT_EQ(info.valid_to, "2051-07-04T12:00:00+00:00");
  // The fingerprint is taken over the complete DER, the same digest the test CA computes for its
  // certificates.
  EXPECT_EQ(info.fingerprint, ts::sha256_hex(der));
  EXPECT_EQ(info.cert_der, der);
  // The structure keeps raw bytes; they turn into Base64 when it is converted to JSON.
  EXPECT_EQ(nlohmann::ordered_json(info)["cert_der_b64"], ts::to_base64(der));
}

TEST(CertDecode, ValidityAgainstNow) {
  struct Case {
    double not_before_days, not_after_days;
    bool expired, not_yet_valid, expiring_soon;
    std::int64_t days;
  };
  // Days are rounded down, not towards zero: 23 hours left gives 0, one hour past gives -1 and
  // 399.5 days past gives -400. "Soon" includes 30 days but not 31, and is false once expired. The
  // extra hour in the first two rows absorbs the time between issuing and decoding, which would
  // otherwise drop 30 to 29.
  const Case cases[] = {
      {-1, 30 + 1.0 / 24, false, false, true, 30},
      {-1, 31 + 1.0 / 24, false, false, false, 31},
      {-1, 23.0 / 24, false, false, true, 0},
      {-10, -1.0 / 24, true, false, false, -1},
      {-500, -399.5, true, false, false, -400},
      {1, 300.5, false, true, false, 300},
  };
  for (const auto& c : cases) {
    ts::IssuedCert cert = ts::issue_cert({.not_before_days = c.not_before_days, .not_after_days = c.not_after_days});
    // The clock is read after issuing, so slow key generation cannot make the certificate look as
    // if it starts in the future.
    tk::cert_info info = tk::cert_info_from_der(cert.der, now_seconds());
    EXPECT_EQ(info.expired, c.expired) << c.not_after_days;
    EXPECT_EQ(info.not_yet_valid, c.not_yet_valid) << c.not_after_days;
    EXPECT_EQ(info.expiring_soon, c.expiring_soon) << c.not_after_days;
    EXPECT_EQ(info.days_remaining, c.days) << c.not_after_days;
  }
}

TEST(CertDecode, KeyUsageDecidesSigning) {
  // Either digitalSignature or nonRepudiation is enough to sign, and a certificate that states no
  // usage is not restricted. Usages that only concern encryption or key agreement rule signing
  // out, even when several are combined.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"keyEncipherment", false},
      {"nonRepudiation", true},
      {"digitalSignature", true},
      {"keyEncipherment,dataEncipherment,keyAgreement", false},
  };
  for (const auto& [usage, can_sign] : cases)
    EXPECT_EQ(decode({.subject = {{NID_commonName, "K"}}, .key_usage = usage}).can_sign, can_sign) << usage;
}

TEST(CertDecode, UndecodableInputIsACertDecodeError) {
  // Well-formed DER, but a sequence with a lone integer, so the failure comes from the structure
  // and not from a bad length.
  const tk::Bytes not_a_cert = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_THROW(tk::cert_info_from_der(not_a_cert, 0), tk::CertDecodeError);
  EXPECT_THROW(tk::cert_info_from_der({}, 0), tk::CertDecodeError);
  // Extensions whose value is an INTEGER instead of what they must hold.
  const std::vector<unsigned char> integer = {0x02, 0x01, 0x05};
  // The OIDs of keyUsage and subjectAltName: a certificate that parses as a whole must still be
  // rejected when one of these cannot be read, instead of being treated as if it lacked the
  // extension.
  for (const char* oid : {"2.5.29.15", "2.5.29.17"}) {
    // key_usage is emptied because the CA would otherwise add a valid keyUsage next to the broken
    // one.
    ts::IssuedCert broken = ts::issue_cert({.key_usage = {}, .raw_extensions = {{oid, false, integer}}});
    EXPECT_THROW(tk::cert_info_from_der(broken.der, 0), tk::CertDecodeError) << oid;
  }
}

// A value with bytes after the certificate is not a certificate: its
// fingerprint and Base64 would cover the junk.
TEST(CertDecode, TrailingBytesMakeTheValueUndecodable) {
  const tk::Bytes der = ts::issue_cert({}).der;
  // From a single zero byte up to a second complete certificate, which would parse by itself; a
  // decoder that stops after the first structure would accept them all.
  const tk::Bytes tails[] = {{0x00}, {0x00, 0x00}, {0x30, 0x00}, der};
  for (const auto& tail : tails) {
    tk::Bytes value = der;
    value.insert(value.end(), tail.begin(), tail.end());
    EXPECT_THROW(tk::cert_info_from_der(value, 0), tk::CertDecodeError) << tail.size() << " byte(s) more";
  }
  // The control: the same bytes without a tail decode, so the tail alone caused the failures
  // above.
  EXPECT_NO_THROW(tk::cert_info_from_der(der, 0));
}

// An error another component left in this thread's OpenSSL queue (SoftHSM2
// leaves one at C_Initialize) never stands in for the reason of a decode.
TEST(CertDecode, FailureNamesItsOwnOpenSslError) {
  const std::vector<unsigned char> integer = {0x02, 0x01, 0x05};
  ts::IssuedCert broken = ts::issue_cert({.key_usage = {}, .raw_extensions = {{"2.5.29.15", false, integer}}});
  // The second round starts after a failed decode, so it also covers whatever the first one left
  // in the queue.
  for (int round = 0; round < 2; ++round) {
    ERR_raise(ERR_LIB_SYS, ENOENT);  // stale: "system library::No such file or directory"
    // Stays empty if nothing is thrown, and the prefix check below then fails, so a missing
    // exception does not pass unnoticed.
    std::string text;
    try {
      tk::cert_info_from_der(broken.der, 0);
    } catch (const tk::CertDecodeError& e) {
      text = e.what();
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("keyUsage ilegible (", 0), 0u) << text;
    EXPECT_EQ(text.find("No such file"), std::string::npos) << text;
  }
}

TEST(Fingerprint, NormalizeAndDigest) {
  // Colons, dashes, dots and spaces are dropped and letters lowered. Other characters stay, as
  // "xyz!" shows: the function normalizes and does not validate. A missing value and an empty one
  // both give an empty string.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"AB:CD:EF", "abcdef"}, {"AB-CD-EF", "abcdef"}, {"AB.CD EF", "abcdef"},
      {"", ""},               {std::nullopt, ""},     {"xyz!", "xyz!"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tk::fp_normalize(in), out);
  // The standard SHA-256 result for "abc": the input is hashed as plain bytes and need not be a
  // certificate. The output already has the form fp_normalize produces, so the two can be compared
  // directly.
  EXPECT_EQ(tk::fp_of_cert({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RepresentativeCertificate, ValidSigningCertificateWithMostDaysLeft) {
  // The name's bytes stand in as the DER, so the test can tell from the slot's cert_der which
  // certificate was picked.
  auto cert = [](std::string name, bool expired, bool can_sign, std::int64_t days) {
    tk::cert_info c;
    c.common_name = std::move(name);
    c.cert_der = tk::Bytes(c.common_name.begin(), c.common_name.end());
    c.fingerprint = c.common_name + "-fp";
    c.expired = expired;
    c.can_sign = can_sign;
    c.days_remaining = days;
    return c;
  };
  struct Case {
    std::vector<tk::cert_info> certs;
    std::string representative;
  };
  // In order: a valid certificate beats an expired one; more days left wins; one that can sign
  // wins with 10 days over one that cannot with 900; if all have expired, the latest to expire
  // wins, as -2 is above -300; on a tie the first listed stays.
  const Case cases[] = {
      {{cert("vencido", true, true, -5), cert("vigente", false, true, 100)}, "vigente"},
      {{cert("cien", false, true, 100), cert("doscientos", false, true, 200)}, "doscientos"},
      {{cert("cifrado", false, false, 900), cert("firma", false, true, 10)}, "firma"},
      {{cert("viejo", true, true, -300), cert("reciente", true, true, -2)}, "reciente"},
      {{cert("igual1", false, true, 50), cert("igual2", false, true, 50)}, "igual1"},
  };
  for (const auto& c : cases) {
    tk::slot_entry s = tk::make_slot_entry(4, "Token", "S1", c.certs);
    EXPECT_EQ(s.cert_der, tk::Bytes(c.representative.begin(), c.representative.end()));
    // the slot's name and fingerprint are the first enumerated certificate's
    EXPECT_EQ(s.common_name, c.certs.front().common_name);
    // These can belong to a different certificate than cert_der: the first case expects the DER of
    // "vigente" under the name "vencido".
    EXPECT_EQ(s.fingerprint, c.certs.front().fingerprint);
  }
  // Without certificates the DER and fingerprint become null, while the name stays an empty
  // string.
  tk::slot_entry empty = tk::make_slot_entry(5, "Vacío", "S2", {});
  nlohmann::ordered_json j = empty;
  // ordered_json keeps insertion order, so comparing the dumped text fixes the order of the keys
  // as well as their values.
  EXPECT_EQ(j.dump(), R"({"slot_id":5,"label":"Vacío","serial":"S2","has_cert":false,"certs":[],)"
                      R"("cert_der_b64":null,"common_name":"","fingerprint":null,)"
                      R"("pin_state":"ok","pin_count_low":false,"pin_final_try":false,"pin_locked":false})");
}
