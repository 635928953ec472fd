// The "reason" of failure replies: a short fixed word a page can act on
// (focus the PIN field, say the token is gone, offer the driver) without
// reading the Spanish sentence. docs/integration.md lists the vocabulary.
//
// Every failure carries its code from where it is raised (quelvar::Error's
// reason(): a PKCS#11 return value, a PDF error kind, a guard refusal, a
// container fault), and the reply is built from the code: the word is never
// read back out of a sentence, which may hold the request's own data.
#pragma once

#include <cstddef>
#include <exception>
#include <iterator>
#include <string_view>

namespace quelvar {

enum class Reason {
  unknown,  // no code of its own: the reply's status decides (reason_word)
  pin_incorrect,
  pin_final_try,
  pin_locked,
  pin_expired,
  pin_invalid,
  token_absent,
  token_removed,
  token_error,
  token_not_supported,
  driver_not_found,
  cert_not_found,
  cert_expired,
  cert_not_yet_valid,
  key_mismatch,
  pdf_encrypted,
  pdf_certified,
  pdf_damaged,
  page_out_of_range,
  appearance_invalid,
  tsa_failed,
  not_recipient,
  container_invalid,
  bad_request,
  too_large,
  rate_limited,
  origin_refused,
  host_refused,
  component_missing,
  recipient_unsupported,
  internal,
};

// Every code but `unknown`, in the order above.
inline constexpr Reason ALL_REASONS[] = {
    Reason::pin_incorrect,         Reason::pin_final_try,     Reason::pin_locked,         Reason::pin_expired,
    Reason::pin_invalid,           Reason::token_absent,      Reason::token_removed,      Reason::token_error,
    Reason::token_not_supported,   Reason::driver_not_found,  Reason::cert_not_found,     Reason::cert_expired,
    Reason::cert_not_yet_valid,    Reason::key_mismatch,      Reason::pdf_encrypted,      Reason::pdf_certified,
    Reason::pdf_damaged,           Reason::page_out_of_range, Reason::appearance_invalid, Reason::tsa_failed,
    Reason::not_recipient,         Reason::container_invalid, Reason::bad_request,        Reason::too_large,
    Reason::rate_limited,          Reason::origin_refused,    Reason::host_refused,       Reason::component_missing,
    Reason::recipient_unsupported, Reason::internal,
};
static_assert(std::size(ALL_REASONS) == static_cast<std::size_t>(Reason::internal));

// The code's word ("pin_incorrect"); "" for `unknown`.
std::string_view reason_name(Reason r) noexcept;

// The word a failure reply with HTTP `status` carries: the code's, or for a
// failure without one "bad_request" (4xx) or "internal" (any other status).
std::string_view reason_word(Reason r, int status) noexcept;

// The code a failure was raised with: quelvar::Error's reason(); `internal`
// for memory exhaustion; `unknown` for any other exception.
Reason reason_of(const std::exception& e) noexcept;

}  // namespace quelvar
