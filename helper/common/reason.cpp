/*
 * Turns exceptions into failure codes and codes into the words a reply carries. A caught exception
 * becomes a code in reason_of, and reason_word joins that code with the HTTP status, taking the
 * spelling from reason_name. The functions are noexcept and the words are string literals, so a
 * returned view stays valid for the life of the process.
 */
#include "helper/common/reason.hpp"

#include <new>

#include "helper/common/error.hpp"

namespace quelvar {

std::string_view reason_name(Reason r) noexcept {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // new code left without a word.
  switch (r) {
    case Reason::unknown: return "";
    case Reason::pin_incorrect: return "pin_incorrect";
    case Reason::pin_final_try: return "pin_final_try";
    case Reason::pin_locked: return "pin_locked";
    case Reason::pin_expired: return "pin_expired";
    case Reason::pin_invalid: return "pin_invalid";
    case Reason::token_absent: return "token_absent";
    case Reason::token_removed: return "token_removed";
    case Reason::token_error: return "token_error";
    case Reason::token_not_supported: return "token_not_supported";
    case Reason::driver_not_found: return "driver_not_found";
    case Reason::cert_not_found: return "cert_not_found";
    case Reason::cert_expired: return "cert_expired";
    case Reason::cert_not_yet_valid: return "cert_not_yet_valid";
    case Reason::key_mismatch: return "key_mismatch";
    case Reason::pdf_encrypted: return "pdf_encrypted";
    case Reason::pdf_certified: return "pdf_certified";
    case Reason::pdf_damaged: return "pdf_damaged";
    case Reason::page_out_of_range: return "page_out_of_range";
    case Reason::appearance_invalid: return "appearance_invalid";
    case Reason::tsa_failed: return "tsa_failed";
    case Reason::not_recipient: return "not_recipient";
    case Reason::container_invalid: return "container_invalid";
    case Reason::recipient_unsupported: return "recipient_unsupported";
    case Reason::bad_request: return "bad_request";
    case Reason::too_large: return "too_large";
    case Reason::rate_limited: return "rate_limited";
    case Reason::origin_refused: return "origin_refused";
    case Reason::host_refused: return "host_refused";
    case Reason::component_missing: return "component_missing";
    case Reason::internal: return "internal";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return "";
}

// A known code wins over the status: pin_locked with 500 stays "pin_locked", while unknown gives
// "bad_request" with 404 and "internal" with 500.
std::string_view reason_word(Reason r, int status) noexcept {
  if (r != Reason::unknown) return reason_name(r);
  return status >= 400 && status < 500 ? reason_name(Reason::bad_request) : reason_name(Reason::internal);
}

Reason reason_of(const std::exception& e) noexcept {
  // The pointer form of dynamic_cast yields null on a mismatch; the reference form would throw,
  // which ends the process inside a noexcept function.
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->reason();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return Reason::internal;
  return Reason::unknown;
}

}  // namespace quelvar
