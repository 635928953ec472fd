// Signing with a token key of either kind the helper supports, RSA or
// elliptic-curve (P-256, P-384, P-521), and checking every signature the
// token returns against the certificate's public key before it is used.
//
// The certificate decides: an RSA key signs with CKM_SHA256_RSA_PKCS (the
// token hashes), an EC key with CKM_ECDSA over a digest made here (SHA-256
// for P-256, SHA-384 for P-384, SHA-512 for P-521) or, on a token that lists
// only the hashing form, with CKM_ECDSA_SHA256/384/512. The token's raw
// r || s becomes the DER ECDSA-Sig-Value that X.509, CMS and the web page's
// verifiers expect.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "helper/token/messages.hpp"
#include "helper/token/pkcs11.hpp"

namespace quelvar::token {

// The key on the token does not belong to its certificate: the token
// returned an empty signature, or one the certificate's key does not verify.
inline constexpr const char* KEY_MISMATCH_MESSAGE =
    "La clave privada del token no corresponde a su certificado: la firma que hizo el token no se verifica con "
    "él. Consultá a quien te entregó el certificado.";

class KeyMismatchError : public UserMessageError {
 public:
  KeyMismatchError() : UserMessageError(Reason::key_mismatch, KEY_MISMATCH_MESSAGE) {}
  std::string_view kind() const noexcept override { return "KeyMismatchError"; }
};

// The token offers no mechanism that signs with this kind of key, or the
// certificate's key is of a kind the helper does not sign with. The
// sentence opens with NO_MECHANISM_OPENING and names the key type.
inline constexpr const char* NO_MECHANISM_OPENING = "El token no ofrece un mecanismo de firma para su clave ";
std::string no_mechanism_message(const std::string& key_type);

class MechanismUnsupportedError : public UserMessageError {
 public:
  explicit MechanismUnsupportedError(const std::string& key_type)
      : UserMessageError(Reason::token_error, no_mechanism_message(key_type)) {}
  std::string_view kind() const noexcept override { return "MechanismUnsupportedError"; }
};

// What signing needs to know about a certificate's public key.
struct SigningKeyKind {
  enum class Family { rsa, ec, other };
  Family family = Family::other;
  int bits = 0;              // RSA modulus or EC field size
  std::string key_type;      // "RSA-2048", "EC-P256", "EC-P384", "EC-P521"; other keys: "EC-<curve>", "DSA", ...
  std::string alg;           // JWS name: "RS256", "ES256", "ES384", "ES512"; empty when not signable
  const EVP_MD* md = nullptr;  // digest of the signature; null when not signable

  bool signable() const { return md != nullptr; }
};

// The key of a DER certificate. Throws UserMessageError when the
// certificate cannot be read.
SigningKeyKind signing_key_kind(const Bytes& cert_der);
// Its `key_type`; "" when the certificate cannot be read. Never fails.
std::string key_type_of_cert(const Bytes& cert_der) noexcept;
// The `key_type` of a public key; "" for none. Never fails.
std::string key_type_of(const EVP_PKEY* key) noexcept;

// The token's raw ECDSA r || s (two halves of equal length) as DER. A value
// that is already a DER ECDSA-Sig-Value is passed on as it is. Throws
// KeyMismatchError for anything else (empty, odd length).
Bytes ecdsa_raw_to_der(const Bytes& raw, int field_bits);

// True when `signature` (RSA PKCS#1 v1.5, or DER ECDSA) over `data` verifies
// with the certificate's public key, with the digest of its kind.
bool signature_verifies(const Bytes& cert_der, const Bytes& data, const Bytes& signature);

// Signs `data` with `key` on a logged-in session as the certificate's key
// kind wants, and checks the result against the certificate. Returns the
// signature as its consumers take it: RSA as the token made it, EC as DER.
// Fails with MechanismUnsupportedError (no mechanism for the key),
// KeyMismatchError (empty or not verifying), or the Pkcs11Error of a call.
Bytes sign_verified(const Session& session, CK_OBJECT_HANDLE key, const Bytes& cert_der, const Bytes& data);

}  // namespace quelvar::token
