// Turning failures into the Spanish sentences the user reads.
//
// friendly_pkcs11_error translates a token-layer error by the CKR name in its
// text (the return value's name: a code); friendly_signing_error translates
// any failure of the signing road by an ordered list of rules, one of which
// looks at the token itself, each rule kept to the failures of its own code
// (signing_answer). Neither fails.
#pragma once

#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/common/error.hpp"

namespace quelvar::token {

// A failure whose text is a message for the user (or, deeper down, a text the
// translators below turn into one). Distinct from Pkcs11Error, the failure of
// a PKCS#11 call.
class UserMessageError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "UserMessageError"; }
};

// The login lock was not had within its wait (keyops.hpp, LockWait): the
// text is the wait's sentence, which reaches the user as it is.
class TokenBusyError : public UserMessageError {
 public:
  using UserMessageError::UserMessageError;
  std::string_view kind() const noexcept override { return "TokenBusyError"; }
};

inline constexpr const char* TOKEN_BUSY_MESSAGE =
    "El token está ocupado con otra operación y no se liberó a tiempo. Esperá unos segundos y probá de nuevo.";
inline constexpr const char* RESUME_BUSY_MESSAGE =
    "La firma se detuvo: mientras se pedía el sello de tiempo otra operación ocupó el token y no lo liberó a "
    "tiempo. Probá de nuevo.";

struct FriendlyRow {
  const char* code;     // CKR name, matched case-sensitively
  const char* message;
};

extern const std::array<FriendlyRow, 17> PKCS11_FRIENDLY;
extern const std::array<const char*, 25> TOKEN_GONE_SIGNALS;
extern const std::array<const char*, 23> NET_TSA_SIGNALS;

// The answer of the token-gone rules.
extern const char* const TOKEN_GONE_MESSAGE;

bool _looks_like_token_gone(std::string_view lowered);
bool _looks_like_network_or_tsa(std::string_view lowered);

std::string friendly_pkcs11_error(std::string_view text);
std::string friendly_pkcs11_error(const std::exception& e);

std::string friendly_signing_error(std::string_view text);
std::string friendly_signing_error(const std::exception& e);

// The signing road's answer to a failure: the sentence of
// friendly_signing_error and the reply's code. A failure raised with a
// code is answered only by the rules of that code (or, when none of them
// matches, by the general refusal with its code); one without a code by
// every rule, with the code of the rule that answered (`unknown` for the
// general refusal).
struct SigningAnswer {
  std::string sentence;
  Reason reason = Reason::unknown;
};
SigningAnswer signing_answer(std::string_view text, Reason code);
SigningAnswer signing_answer(const std::exception& e);

// Lower case for matching: ASCII and the Latin-1 capitals of UTF-8 text
// ("EXPIRÓ" -> "expiró"); every other byte unchanged.
std::string lowered(std::string_view text);

}  // namespace quelvar::token
