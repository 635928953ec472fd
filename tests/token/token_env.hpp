// In-process set-up for the token tests: which module the catalogue names,
// the token layer switched on, and a USB probe with a fixed answer.
#pragma once

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/app/layers.hpp"
#include "helper/token/catalogue.hpp"
#include "helper/token/discovery.hpp"
#include "helper/token/driver_diag.hpp"
#include "helper/token/messages.hpp"
#include "helper/token/pkcs11.hpp"
#include "support/fake_module.hpp"

namespace quelvar::tokentest {

inline token::provider safenet_with(std::vector<std::string> dlls) {
  return {"safenet",   "SafeNet / Thales eToken", "SafeNet Authentication Client (SAC)", std::move(dlls), {"0529"},
          token::SAC_DOWNLOAD_URL};
}

// The catalogue names exactly these module paths; the token layer is on and
// the discovery cache empty. The USB probe answers `usb` (nothing: failure).
inline void use_modules(std::vector<std::string> dlls, std::optional<std::string> usb = std::string()) {
  common::set_availability({true, true, true});
  token::testing::set_supported_tokens({safenet_with(std::move(dlls))});
  token::testing::set_usb_probe([usb] { return usb; });
  token::clear_dll_cache();
}

inline const char* const NO_MODULE = "/nonexistent/quelvar-token-test.so";

// OpenSSL's own verification with a digest named here, not by the helper.
inline bool openssl_verifies(const token::Bytes& cert_der, const EVP_MD* md, const token::Bytes& data,
                             const token::Bytes& sig) {
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(x);
  return ok;
}

// A token pulled during C_Sign after one login: the failure names the
// return value, nothing stays open, and the user reads the unplugged-token
// sentence.
inline void expect_pulled_during_sign(const std::string& failure, const testsupport::FakeModule& fake) {
  EXPECT_EQ(failure, "CKR_DEVICE_REMOVED (0x00000032)");
  auto n = fake.counters();
  EXPECT_EQ(n.logins, 1);
  EXPECT_EQ(n.open_sessions(), 0);
  EXPECT_EQ(n.initialize, n.finalize);
  EXPECT_EQ(token::friendly_signing_error(failure),
            "No se detecta el token. Parece que se desconectó o se quitó durante la firma. Conectalo bien al puerto "
            "USB y reintentá.");
}

// ---- certificates with fixed contents, for the decoder ------------------------

struct FixedCert {
  std::vector<std::pair<int, std::string>> subject{};  // (NID, UTF-8 value) in encoding order
  std::vector<std::pair<int, std::string>> issuer = {{NID_commonName, "Emisor Fijo"}};
  std::string serial_dec = "4096";
  std::string not_before = "20200102030405Z";  // UTCTime or GeneralizedTime text
  std::string not_after = "20300102030405Z";
  std::vector<std::string> san{};  // "email:a@b", "DNS:x" ...
  std::string key_usage{};       // "digitalSignature,nonRepudiation"; empty = none
};

// DER of a certificate with exactly these fields, signed by a fresh key.
inline token::Bytes build_cert(const FixedCert& f) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  BN_dec2bn(&bn, f.serial_dec.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  auto name_of = [](const std::vector<std::pair<int, std::string>>& entries) {
    X509_NAME* n = X509_NAME_new();
    for (const auto& [nid, value] : entries)
      X509_NAME_add_entry_by_NID(n, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0);
    return n;
  };
  X509_NAME* subject = name_of(f.subject);
  X509_NAME* issuer = name_of(f.issuer);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), f.not_before.c_str());
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), f.not_after.c_str());
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!f.san.empty()) {
    std::string list;
    for (const auto& s : f.san) list += (list.empty() ? "" : ",") + s;
    add(NID_subject_alt_name, list);
  }
  if (!f.key_usage.empty()) add(NID_key_usage, f.key_usage);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  token::Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace quelvar::tokentest
