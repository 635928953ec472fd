/*
 * Signs data with a private key on a token and returns the signature only if it verifies with the
 * certificate's public key. sign_verified leads: kind_of classifies the certificate's key, the
 * token key's type is compared when it can be read, the classification selects the mechanism, and
 * signature_verifies checks the outcome. Signing and checking derive the digest from the same
 * classification, so they cannot disagree on it. A null `md` there marks a key that cannot be
 * used, and both paths stop on it.
 */
#include "helper/token/key_signing.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <optional>

#include "helper/common/log_line.hpp"
#include "helper/common/openssl_ptr.hpp"

namespace quelvar::token {

namespace {

common::OpensslPtr<EVP_PKEY> public_key_of(const Bytes& cert_der) {
  const unsigned char* p = cert_der.data();
  common::OpensslPtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!x) return nullptr;
  // X509_get_pubkey returns a reference of its own, so the key outlives `x`, which is freed on
  // return. The result is null when the certificate or its key cannot be decoded.
  return common::OpensslPtr<EVP_PKEY>(X509_get_pubkey(x.get()));
}

std::string curve_name(const EVP_PKEY* key) {
  char name[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return "";
  return std::string(name, len);
}

SigningKeyKind kind_of(const EVP_PKEY* key) {
  SigningKeyKind k;
  k.bits = EVP_PKEY_get_bits(key);
  if (EVP_PKEY_is_a(key, "RSA")) {
    k.family = SigningKeyKind::Family::rsa;
    k.key_type = "RSA-" + std::to_string(k.bits);
    k.alg = "RS256";
    k.md = EVP_sha256();
    return k;
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    k.family = SigningKeyKind::Family::ec;
    const std::string curve = curve_name(key);
    const int nid = curve.empty() ? NID_undef : OBJ_txt2nid(curve.c_str());
    struct Curve {
      int nid;
      const char* type;
      const char* alg;
      const EVP_MD* (*md)();
    };
    static const Curve NIST[] = {{NID_X9_62_prime256v1, "EC-P256", "ES256", EVP_sha256},
                                 {NID_secp384r1, "EC-P384", "ES384", EVP_sha384},
                                 {NID_secp521r1, "EC-P521", "ES512", EVP_sha512}};
    // Curves are compared by NID. A curve without a name has NID_undef, matches no row and leaves
    // `md` null, so the key is still of the EC family but not signable.
    for (const auto& c : NIST) {
      if (c.nid != nid) continue;
      k.key_type = c.type;
      k.alg = c.alg;
      k.md = c.md();
      return k;
    }
    // Names the unsupported curve for the user's message: "EC-secp256k1" when OpenSSL knows a
    // name, or the size alone, such as "EC-256", when it does not.
    k.key_type = "EC-" + (curve.empty() ? std::to_string(k.bits) : curve);
    return k;
  }
  const char* type = EVP_PKEY_get0_type_name(key);
  k.key_type = type ? type : "desconocida";
  return k;
}

// CKM_ECDSA_SHA256/384/512 for the digest, or 0.
CK_MECHANISM_TYPE hashing_ecdsa(const EVP_MD* md) {
  switch (EVP_MD_get_type(md)) {
    case NID_sha256: return CKM_ECDSA_SHA256;
    case NID_sha384: return CKM_ECDSA_SHA384;
    case NID_sha512: return CKM_ECDSA_SHA512;
    default: return 0;
  }
}

Bytes digest_of(const EVP_MD* md, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw UserMessageError("No se pudo calcular el resumen de los datos a firmar.");
  return Bytes(out, out + len);
}


// A DER ECDSA-Sig-Value that parses to its last byte.
bool is_der_ecdsa(const Bytes& v) {
  if (v.empty() || v[0] != 0x30) return false;
  const unsigned char* p = v.data();
  common::OpensslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(v.size())));
  // d2i advances `p` past what it parsed, so the comparison rejects a valid structure followed by
  // extra bytes.
  return sig && p == v.data() + v.size();
}

std::optional<CK_KEY_TYPE> key_type_attribute(const Session& session, CK_OBJECT_HANDLE key) {
  try {
    Bytes v = session.attribute(key, CKA_KEY_TYPE);
    // The attribute arrives as a native CK_KEY_TYPE in raw bytes; another length cannot be copied
    // into `type` and counts as unreadable, not as a mismatch.
    if (v.size() != sizeof(CK_KEY_TYPE)) return std::nullopt;
    CK_KEY_TYPE type = 0;
    std::memcpy(&type, v.data(), sizeof type);
    return type;
  } catch (const Pkcs11Error& e) {
    // A token that keeps the type to itself is not a failure; a token that
    // went away is.
    if (e.rv() == CKR_ATTRIBUTE_TYPE_INVALID || e.rv() == CKR_ATTRIBUTE_SENSITIVE) return std::nullopt;
    throw;
  }
}

}  // namespace

std::string no_mechanism_message(const std::string& key_type) {
  return NO_MECHANISM_OPENING + key_type +
         ", así que no puede firmar con este certificado. Consultá a quien te entregó el token.";
}

SigningKeyKind signing_key_kind(const Bytes& cert_der) {
  auto key = public_key_of(cert_der);
  if (!key) throw UserMessageError("El certificado del token no se pudo leer (X.509 DER inválido)");
  return kind_of(key.get());
}

std::string key_type_of(const EVP_PKEY* key) noexcept {
  try {
    return key ? kind_of(key).key_type : std::string();
  } catch (...) {
    return {};
  }
}

std::string key_type_of_cert(const Bytes& cert_der) noexcept {
  try {
    auto key = public_key_of(cert_der);
    return key ? kind_of(key.get()).key_type : std::string();
  } catch (...) {
    return {};
  }
}

Bytes ecdsa_raw_to_der(const Bytes& raw, int field_bits) {
  const size_t half = raw.size() / 2;
  const size_t field = static_cast<size_t>(field_bits + 7) / 8;
  // Each half must fill the field, rounded up to bytes: P-256 gives 32 and a raw length of 64,
  // P-521 gives (521 + 7) / 8 = 66 and 132. Length is tested before DER because a raw r may itself
  // begin with 0x30. A `field_bits` of 0 skips the field comparison.
  if (raw.empty() || raw.size() % 2 != 0 || (field_bits > 0 && half != field)) {
    if (is_der_ecdsa(raw)) return raw;  // a module that answers DER already
    throw KeyMismatchError();
  }
  common::OpensslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds; on every path into this branch they
  // are still owned here. BN_free accepts null, so a half-failed allocation needs no case of its
  // own.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw KeyMismatchError();
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) throw KeyMismatchError();
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

bool signature_verifies(const Bytes& cert_der, const Bytes& data, const Bytes& signature) {
  if (signature.empty()) return false;
  auto key = public_key_of(cert_der);
  if (!key) return false;
  const SigningKeyKind kind = kind_of(key.get());
  if (!kind.signable()) return false;
  common::OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, kind.md, nullptr, key.get()) != 1) return false;
  // `pctx` belongs to `ctx` and is not freed separately. The padding is set to match the
  // CKM_SHA256_RSA_PKCS signature made in sign_verified.
  if (kind.family == SigningKeyKind::Family::rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return false;
  // OpenSSL answers 0 for a wrong signature and may answer a negative value for other errors, so
  // only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

Bytes sign_verified(const Session& session, CK_OBJECT_HANDLE key, const Bytes& cert_der, const Bytes& data) {
  const SigningKeyKind kind = signing_key_kind(cert_der);
  if (!kind.signable()) throw MechanismUnsupportedError(kind.key_type);

  // A key of another type than the certificate's is not the certificate's
  // key; modules answer such a signature with anything from
  // CKR_KEY_TYPE_INCONSISTENT to CKR_GENERAL_ERROR. An unreadable type is
  // left to the signature's check.
  if (std::optional<CK_KEY_TYPE> type = key_type_attribute(session, key)) {
    const CK_KEY_TYPE expected = kind.family == SigningKeyKind::Family::rsa ? CKK_RSA : CKK_EC;
    if (*type != expected) throw KeyMismatchError();
  }

  Bytes signature;
  try {
    // The mechanisms differ in what they take: CKM_SHA256_RSA_PKCS and the hashing ECDSA forms get
    // the whole `data`, plain CKM_ECDSA gets a digest computed here. Passing a digest to a hashing
    // form would hash twice, and the check below would fail.
    if (kind.family == SigningKeyKind::Family::rsa) {
      signature = session.sign(key, CKM_SHA256_RSA_PKCS, data);
    } else if (session.offers_mechanism(CKM_ECDSA, CKF_SIGN)) {
      signature = ecdsa_raw_to_der(session.sign(key, CKM_ECDSA, digest_of(kind.md, data)), kind.bits);
    } else if (CK_MECHANISM_TYPE hashing = hashing_ecdsa(kind.md); session.offers_mechanism(hashing, CKF_SIGN)) {
      signature = ecdsa_raw_to_der(session.sign(key, hashing, data), kind.bits);
    } else {
      throw MechanismUnsupportedError(kind.key_type);
    }
  } catch (const Pkcs11Error& e) {
    // The mechanism follows the certificate's key: a key of another type
    // is not the certificate's.
    if (e.rv() == CKR_KEY_TYPE_INCONSISTENT) throw KeyMismatchError();
    if (e.rv() == CKR_MECHANISM_INVALID) throw MechanismUnsupportedError(kind.key_type);
    throw;
  }
  // Catches what the type comparison cannot: a key of the right type that belongs to another
  // certificate, or one whose type was unreadable. The log line carries the signature's size and
  // the key type, not the data or the signature.
  if (!signature_verifies(cert_der, data, signature)) {
    common::log_line("[sign] la firma del token (" + std::to_string(signature.size()) + " bytes, clave " +
                     kind.key_type + ") no se verifica con el certificado");
    throw KeyMismatchError();
  }
  return signature;
}

}  // namespace quelvar::token
