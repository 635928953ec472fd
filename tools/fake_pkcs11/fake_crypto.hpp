// The key operations of the fake module, done with OpenSSL on the key file
// named in the configuration.
#pragma once

#include "fake_config.hpp"

namespace quelvar::fake_pkcs11 {

// Mechanisms the module offers, with the operations they allow.
struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  const char* name;
  CK_ULONG min_bits;
  CK_ULONG max_bits;
  CK_FLAGS flags;
  bool rsa;  // needs an RSA key (else an EC key)
};
inline constexpr MechanismEntry MECHANISMS[] = {
    {CKM_RSA_PKCS, "CKM_RSA_PKCS", 1024, 4096, CKF_HW | CKF_SIGN | CKF_DECRYPT, true},
    {CKM_SHA256_RSA_PKCS, "CKM_SHA256_RSA_PKCS", 1024, 4096, CKF_HW | CKF_SIGN, true},
    {CKM_RSA_PKCS_OAEP, "CKM_RSA_PKCS_OAEP", 1024, 4096, CKF_HW | CKF_DECRYPT, true},
    {CKM_RSA_X_509, "CKM_RSA_X_509", 1024, 4096, CKF_HW | CKF_DECRYPT, true},  // raw RSA, decryption only
    {CKM_ECDSA, "CKM_ECDSA", 256, 521, CKF_HW | CKF_SIGN, false},
    {CKM_ECDSA_SHA256, "CKM_ECDSA_SHA256", 256, 521, CKF_HW | CKF_SIGN, false},
    {CKM_ECDSA_SHA384, "CKM_ECDSA_SHA384", 256, 521, CKF_HW | CKF_SIGN, false},
    {CKM_ECDSA_SHA512, "CKM_ECDSA_SHA512", 256, 521, CKF_HW | CKF_SIGN, false},
};

const MechanismEntry* find_mechanism(CK_MECHANISM_TYPE type);
const MechanismEntry* find_mechanism(const std::string& name);

// Parameters of an OAEP decryption.
struct OaepParams {
  const EVP_MD* md = nullptr;
  const EVP_MD* mgf1_md = nullptr;
  Bytes label;
};

// Reads CK_RSA_PKCS_OAEP_PARAMS; CKR_MECHANISM_PARAM_INVALID when unusable.
CK_RV parse_oaep_params(const CK_MECHANISM& mech, OaepParams& out);

// Length of the signature that `sign` produces for this key and mechanism.
std::size_t signature_size(EVP_PKEY* key, CK_MECHANISM_TYPE mech);

// PKCS#11 signature: PKCS#1 v1.5 (CKM_SHA256_RSA_PKCS hashes first,
// CKM_RSA_PKCS pads the data as given) or ECDSA as r || s.
CK_RV sign(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const Bytes& data, Bytes& out);

// RSA decryption with OAEP (params given) or PKCS#1 v1.5 (params null); with
// `raw`, no padding at all (CKM_RSA_X_509: the whole block, modulus-sized).
CK_RV decrypt(EVP_PKEY* key, const OaepParams* oaep, const Bytes& in, Bytes& out, bool raw = false);

}  // namespace quelvar::fake_pkcs11
