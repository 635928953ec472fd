// The two operations in which the helper logs in to the token and uses a
// private key: a hash-and-sign and the unwrapping of a container key, with
// the PIN-flag test that refuses to spend the last PIN attempt.
//
// Both fail with a message for the user (UserMessageError), or with the
// token-layer error (Pkcs11Error) of a call other than the login.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "helper/common/error.hpp"
#include "helper/common/wipe.hpp"
#include "helper/token/messages.hpp"
#include "helper/token/pkcs11.hpp"

namespace quelvar::token {

static_assert(CKF_USER_PIN_COUNT_LOW == 0x00010000UL);
static_assert(CKF_USER_PIN_FINAL_TRY == 0x00020000UL);
static_assert(CKF_USER_PIN_LOCKED == 0x00040000UL);

inline constexpr const char* SOFT_WARNING_PREFIX = "AVISO_SUAVE:";

inline constexpr const char* PIN_LOCKED_MESSAGE =
    "El token está BLOQUEADO por intentos de PIN incorrectos. No se puede firmar. Contacte a su proveedor del "
    "certificado.";
inline constexpr const char* PIN_FINAL_TRY_MESSAGE =
    "ATENCIÓN: al token le queda UN SOLO intento de PIN antes de bloquearse permanentemente. Verifique muy bien su "
    "PIN antes de continuar. Si no está seguro, cancele y confirme su PIN.";
inline constexpr const char* PIN_COUNT_LOW_MESSAGE =
    "AVISO_SUAVE:Al token le quedan pocos intentos de PIN. Verifique su PIN con cuidado.";

// Nothing, a refusal, or a soft warning (starting with "AVISO_SUAVE:") that
// callers ignore. Never fails: a failed read answers nothing.
std::optional<std::string> check_pin_status(const Module& module, CK_SLOT_ID slot);
// True for a refusal: the caller fails with it before C_Login.
bool is_pin_refusal(const std::optional<std::string>& status);
// The code of a refusal of check_pin_status: pin_locked or pin_final_try.
Reason pin_refusal_reason(std::string_view status);

// A wait for the module's login lock: how long at most, and the sentence
// the user reads when another operation kept the token that long.
struct LockWait {
  double seconds;  // shortened in test builds by QUELVAR_TEST_LOGIN_WAIT_SECONDS
  const char* sentence;
};

// A request's login (a login challenge, an unwrap, a signature's first login).
inline constexpr LockWait LOGIN_WAIT{60, TOKEN_BUSY_MESSAGE};
// A signature's return to the token after its time-stamp was asked for.
inline constexpr LockWait RESUME_WAIT{60, RESUME_BUSY_MESSAGE};

// The one way the helper logs in to a token (C_Login with CKU_USER), with
// the PIN safeguard in front. It takes the module's login lock first, then
// reads the PIN flags of the session's slot, and only then calls C_Login,
// so that two logins sent together never both spend a try: the second one
// reads the flags the first one left.
//   - the lock not had within `wait`: throws TokenBusyError; C_Login is not
//     called;
//   - locked token or last try: throws UserMessageError with the locked or
//     last-try message of check_pin_status; C_Login is not called;
//   - C_Login fails: throws Pkcs11Error with its return value;
//   - success: the session keeps the login lock until logout() or close().
// The PIN is passed as its UTF-8 bytes; the caller owns and wipes it.
void login_with_safeguard(Session& session, const std::string& pin, const LockWait& wait = LOGIN_WAIT);

// A login of a key operation that failed on the PIN: the PIN flags stopped
// it before C_Login (locked, last try), or the token refused the PIN (wrong,
// locked, expired, wrong length). Its text is the user message.
class PinError : public UserMessageError {
 public:
  using UserMessageError::UserMessageError;
  std::string_view kind() const noexcept override { return "PinError"; }
};

// The signature found no vendor module on disk: the text is the driver
// sentence, and the missing-driver object rides along whole so that the
// reply can pass on its code, help and download options.
class MissingDriverError : public UserMessageError {
 public:
  explicit MissingDriverError(nlohmann::ordered_json missing);
  std::string_view kind() const noexcept override { return "MissingDriverError"; }
  const nlohmann::ordered_json& missing() const { return missing_; }

 private:
  nlohmann::ordered_json missing_;
};

struct SignResult {
  Bytes signature;  // RSA PKCS#1 v1.5, or ECDSA as DER
  Bytes cert_der;   // the certificate whose key signed
  std::string alg;  // "RS256", "ES256", "ES384" or "ES512"
};

// Signs `data` as the certificate's key wants it (key_signing.hpp: RSA with
// CKM_SHA256_RSA_PKCS, EC with ECDSA over SHA-256/384/512) and checks the
// signature against the certificate before returning it. The fingerprint
// must match a certificate as fp_matches says (normalised, exactly or on its
// first 32 characters); it picks the slot, whatever `slot_id` says.
SignResult sign_with_token(const Bytes& data, const std::string& pin, std::optional<CK_SLOT_ID> slot_id,
                           const std::optional<std::string>& cert_fingerprint);

// The token could not unwrap the block: it is not OAEP of this key, or the
// decryption failed in any other way that does not mean the token went
// away. One text for all of them, whichever the token's return value, so
// that nothing downstream (a reply, a log line) tells a bad padding apart.
class UnwrapError : public Error {
 public:
  UnwrapError() : Error(Reason::container_invalid, "la clave envuelta no se pudo desenvolver") {}
  std::string_view kind() const noexcept override { return "UnwrapError"; }
};

// Unwraps `wrapped_aes_key` with RSA-OAEP (SHA-256, MGF1-SHA-256, no label).
// The login fails as a signature's does; any failure of the unwrap itself
// other than a token that went away is an UnwrapError. The fingerprint (":", " " and "-" removed, lower case, cut to 32
// characters) picks the key; without a match the first certificate's key is
// used. Logs in with the same PIN safeguard as the signature. The caller
// owns and wipes the result.
Bytes decrypt_with_token(const Bytes& wrapped_aes_key, const std::string& pin, std::optional<CK_SLOT_ID> slot_id,
                         const std::optional<std::string>& cert_fingerprint);

// The unwrap of decrypt_with_token on an open, logged-in session:
// CKM_RSA_PKCS_OAEP with SHA-256 and MGF1-SHA-256 on the token; when the
// token refuses that mechanism or its parameters at C_DecryptInit, raw RSA
// (CKM_RSA_X_509, if the key allows it) and the OAEP padding removed here by
// oaep_sha256_unpad. Logs which of the two it took, once per process for
// each. The caller wipes the result.
Bytes unwrap_oaep_sha256(const Session& session, CK_OBJECT_HANDLE key, const Bytes& wrapped);
// Removes RSA-OAEP padding (SHA-256, MGF1-SHA-256, empty label) from a raw
// RSA block with OpenSSL's constant-time check; `modulus_size` is the key's
// modulus length in bytes. Wipes `block`. Every failure throws the same
// Pkcs11Error (CKR_ENCRYPTED_DATA_INVALID) a token answers for a bad block.
Bytes oaep_sha256_unpad(Bytes& block, size_t modulus_size);

// Overwrites a buffer that held a secret (common/wipe.hpp).
using common::wipe;

}  // namespace quelvar::token
