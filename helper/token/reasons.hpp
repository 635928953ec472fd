// The "reason" member of failure replies: a short fixed word a page can act
// on (focus the PIN field, say the token is gone, offer the driver) without
// reading the Spanish sentence. docs/integration.md lists the vocabulary.
//
// The reason is read from the failure as the reply words it (`shown`, the
// "error" text) together with the failure's own text (`cause`, what the
// code below threw), so that a sentence that covers several causes (the
// signing road's general refusal, the one fixed /decrypt answer) still
// gives the cause's reason where that is safe to tell.
#pragma once

#include <string_view>

namespace quelvar::token::reason {

inline constexpr std::string_view PIN_INCORRECT = "pin_incorrect";
inline constexpr std::string_view PIN_FINAL_TRY = "pin_final_try";
inline constexpr std::string_view PIN_LOCKED = "pin_locked";
inline constexpr std::string_view PIN_EXPIRED = "pin_expired";
inline constexpr std::string_view PIN_INVALID = "pin_invalid";
inline constexpr std::string_view TOKEN_ABSENT = "token_absent";
inline constexpr std::string_view TOKEN_REMOVED = "token_removed";
inline constexpr std::string_view TOKEN_ERROR = "token_error";
inline constexpr std::string_view TOKEN_NOT_SUPPORTED = "token_not_supported";
inline constexpr std::string_view DRIVER_NOT_FOUND = "driver_not_found";
inline constexpr std::string_view CERT_NOT_FOUND = "cert_not_found";
inline constexpr std::string_view CERT_EXPIRED = "cert_expired";
inline constexpr std::string_view CERT_NOT_YET_VALID = "cert_not_yet_valid";
inline constexpr std::string_view KEY_MISMATCH = "key_mismatch";
inline constexpr std::string_view PDF_ENCRYPTED = "pdf_encrypted";
inline constexpr std::string_view PDF_CERTIFIED = "pdf_certified";
inline constexpr std::string_view PDF_DAMAGED = "pdf_damaged";
inline constexpr std::string_view PAGE_OUT_OF_RANGE = "page_out_of_range";
inline constexpr std::string_view APPEARANCE_INVALID = "appearance_invalid";
inline constexpr std::string_view TSA_FAILED = "tsa_failed";
inline constexpr std::string_view NOT_RECIPIENT = "not_recipient";
inline constexpr std::string_view CONTAINER_INVALID = "container_invalid";
inline constexpr std::string_view RECIPIENT_UNSUPPORTED = "recipient_unsupported";
inline constexpr std::string_view BAD_REQUEST = "bad_request";
inline constexpr std::string_view TOO_LARGE = "too_large";
inline constexpr std::string_view RATE_LIMITED = "rate_limited";
inline constexpr std::string_view ORIGIN_REFUSED = "origin_refused";
inline constexpr std::string_view HOST_REFUSED = "host_refused";
inline constexpr std::string_view COMPONENT_MISSING = "component_missing";
inline constexpr std::string_view INTERNAL = "internal";

}  // namespace quelvar::token::reason

namespace quelvar::token {

// The reason of a failure reply with HTTP `status` whose "error" is `shown`
// and whose failure said `cause` (empty when the reply's text is the
// failure's own). A failure nothing here recognises is "bad_request" for a
// 4xx reply and "internal" otherwise. Never fails.
std::string_view failure_reason(int status, std::string_view shown, std::string_view cause = {});

// The reason of a /decrypt failure. Only what the user can mend before the
// token unwraps (PIN, token, driver, not a recipient) is told apart; every
// failure of the unwrap or of the content's check is "container_invalid",
// so the reply says nothing about which of them failed.
std::string_view decrypt_failure_reason(std::string_view cause);

}  // namespace quelvar::token
