/*
 * Does the token's cryptography with OpenSSL and reports results as PKCS#11 return values.
 * Mechanisms are looked up in one shared table, OAEP parameters are translated into OpenSSL
 * digests and a label, and signing and decryption then run on the key they are given. The
 * functions keep no state between calls, and the key stays the caller's. ECDSA results are
 * converted from OpenSSL's DER form to the fixed-width form PKCS#11 uses.
 */
#include "fake_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <memory>

#include "helper/common/openssl_ptr.hpp"

namespace quelvar::fake_pkcs11 {
namespace {

// Null means an unsupported hash, which parse_oaep_params reports as an invalid parameter.
const EVP_MD* digest_of(CK_MECHANISM_TYPE hash) {
  switch (hash) {
    case CKM_SHA_1: return EVP_sha1();
    case CKM_SHA256: return EVP_sha256();
    case CKM_SHA384: return EVP_sha384();
    case CKM_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

const EVP_MD* mgf1_digest_of(CK_RSA_PKCS_MGF_TYPE mgf) {
  switch (mgf) {
    case CKG_MGF1_SHA1: return EVP_sha1();
    case CKG_MGF1_SHA256: return EVP_sha256();
    case CKG_MGF1_SHA384: return EVP_sha384();
    case CKG_MGF1_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// Rounds up to whole bytes: 256 bits give 32, and 521 bits give 66.
std::size_t ec_field_bytes(EVP_PKEY* key) { return (static_cast<std::size_t>(EVP_PKEY_get_bits(key)) + 7) / 8; }

// DER ECDSA-Sig-Value to the fixed-width r || s that PKCS#11 returns.
bool ecdsa_der_to_raw(const Bytes& der, std::size_t width, Bytes& out) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return false;
  out.assign(2 * width, 0);
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  // BN_bn2binpad fills with zeros on the left, so an r of 31 bytes still takes 32 on P-256 and s
  // starts at a fixed place. It fails if a number is wider than its half.
  bool ok = BN_bn2binpad(r, out.data(), static_cast<int>(width)) > 0 &&
            BN_bn2binpad(s, out.data() + width, static_cast<int>(width)) > 0;
  ECDSA_SIG_free(sig);
  return ok;
}

bool is_ecdsa(CK_MECHANISM_TYPE mech) {
  return mech == CKM_ECDSA || mech == CKM_ECDSA_SHA256 || mech == CKM_ECDSA_SHA384 || mech == CKM_ECDSA_SHA512;
}

// The digest of a mechanism that hashes before it signs; null for the others.
const EVP_MD* hashing_digest(CK_MECHANISM_TYPE mech) {
  switch (mech) {
    case CKM_SHA256_RSA_PKCS:
    case CKM_ECDSA_SHA256: return EVP_sha256();
    case CKM_ECDSA_SHA384: return EVP_sha384();
    case CKM_ECDSA_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

}  // namespace

// The pointer leads into the shared table, so callers must not free it; null means the type is not
// listed.
const MechanismEntry* find_mechanism(CK_MECHANISM_TYPE type) {
  for (const auto& m : MECHANISMS)
    if (m.type == type) return &m;
  return nullptr;
}

const MechanismEntry* find_mechanism(const std::string& name) {
  for (const auto& m : MECHANISMS)
    if (name == m.name) return &m;
  return nullptr;
}

// Fills out from the caller's parameter block. The label is assigned only when one is given, so
// out should start fresh, and after an error it may be partly filled.
CK_RV parse_oaep_params(const CK_MECHANISM& mech, OaepParams& out) {
  if (!mech.pParameter || mech.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
  const auto* p = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mech.pParameter);
  // The hash and the MGF1 hash are looked up separately, so SHA-256 with MGF1 on SHA-1 is
  // accepted.
  out.md = digest_of(p->hashAlg);
  out.mgf1_md = mgf1_digest_of(p->mgf);
  if (!out.md || !out.mgf1_md) return CKR_MECHANISM_PARAM_INVALID;
  if (p->source != CKZ_DATA_SPECIFIED && p->source != 0) return CKR_MECHANISM_PARAM_INVALID;
  // A pointer with length 0 means no label, while a length without a pointer is an error.
  if (p->pSourceData && p->ulSourceDataLen > 0) {
    const auto* src = static_cast<const unsigned char*>(p->pSourceData);
    out.label.assign(src, src + p->ulSourceDataLen);
  } else if (!p->pSourceData && p->ulSourceDataLen > 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

// Must agree with what sign returns: 256 bytes for a 2048-bit RSA key, 64 for ECDSA on P-256.
std::size_t signature_size(EVP_PKEY* key, CK_MECHANISM_TYPE mech) {
  if (is_ecdsa(mech)) return 2 * ec_field_bytes(key);
  return static_cast<std::size_t>(EVP_PKEY_get_size(key));
}

// Mechanisms with a digest hash the data here; CKM_RSA_PKCS and CKM_ECDSA sign it as given, so the
// caller must have hashed it, and for RSA also wrapped it in a DigestInfo where one is wanted.
CK_RV sign(EVP_PKEY* key, CK_MECHANISM_TYPE mech, const Bytes& data, Bytes& out) {
  Bytes raw;
  std::size_t len = 0;
  if (const EVP_MD* md = hashing_digest(mech)) {
    common::OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) return CKR_FUNCTION_FAILED;
    if (mech == CKM_SHA256_RSA_PKCS && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
      return CKR_FUNCTION_FAILED;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) return CKR_FUNCTION_FAILED;
    raw.resize(len);
    if (EVP_DigestSign(ctx.get(), raw.data(), &len, data.data(), data.size()) != 1) return CKR_FUNCTION_FAILED;
  } else if (mech == CKM_RSA_PKCS || mech == CKM_ECDSA) {
    common::OpensslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
    if (mech == CKM_RSA_PKCS) {
      // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key (256 bytes) signs at most
      // 245.
      if (data.size() + 11 > static_cast<std::size_t>(EVP_PKEY_get_size(key))) return CKR_DATA_LEN_RANGE;
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return CKR_FUNCTION_FAILED;
    }
    // The first call only asks for an upper bound on the size; the second signs and sets len to
    // the length used.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) return CKR_FUNCTION_FAILED;
    raw.resize(len);
    if (EVP_PKEY_sign(ctx.get(), raw.data(), &len, data.data(), data.size()) != 1) return CKR_DATA_INVALID;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  // DER ECDSA signatures vary in length, so the unused tail is cut before the conversion parses
  // them.
  raw.resize(len);
  if (is_ecdsa(mech)) {
    if (!ecdsa_der_to_raw(raw, ec_field_bytes(key), out)) return CKR_FUNCTION_FAILED;
  } else {
    out = std::move(raw);
  }
  return CKR_OK;
}

// A non-null oaep selects OAEP and raw is then ignored; otherwise raw chooses between no padding
// and PKCS#1 v1.5. The input must be exactly as long as the modulus.
CK_RV decrypt(EVP_PKEY* key, const OaepParams* oaep, const Bytes& in, Bytes& out, bool raw) {
  if (in.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  common::OpensslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return CKR_FUNCTION_FAILED;
  if (oaep) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaep->md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaep->mgf1_md) != 1)
      return CKR_FUNCTION_FAILED;
    if (!oaep->label.empty()) {
      // OpenSSL takes ownership of the label buffer.
      auto* label = static_cast<unsigned char*>(OPENSSL_memdup(oaep->label.data(), oaep->label.size()));
      // Ownership passes only on success, so the copy is freed here on failure; OPENSSL_free
      // accepts null if the allocation failed.
      if (!label || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(oaep->label.size())) != 1) {
        OPENSSL_free(label);
        return CKR_FUNCTION_FAILED;
      }
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  std::size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) return CKR_FUNCTION_FAILED;
  out.resize(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) {
    // Nothing of a failed decryption is left for the caller to read.
    out.clear();
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  // The size asked for above is an upper bound; with padding removed, the plaintext is usually
  // shorter.
  out.resize(len);
  return CKR_OK;
}

}  // namespace quelvar::fake_pkcs11
