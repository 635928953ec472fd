/*
 * Ties a PKCS#11 session to a login that can be suspended and resumed: login() keeps the PIN's
 * address, set_aside() logs out, and take_again() goes through login() again.
 */
#include "helper/token/token_session.hpp"

namespace quelvar::token {

TokenSession::TokenSession(const std::string& dll, CK_SLOT_ID slot)
    : module_(Module::load(dll)), session_(module_.open_session(slot, true)), slot_(slot) {}

TokenSession::~TokenSession() {
  if (logged_in_) detail::quietly([&] { session_.logout(); });
  detail::quietly([&] { session_.close(); });
  detail::quietly([&] { module_.close_all_sessions(slot_); });
  detail::quietly([&] { module_.release(); });
}

void TokenSession::login(const std::string& pin, const LockWait& wait) {
  pin_ = &pin;
  login_with_safeguard(session_, pin, wait);
  logged_in_ = true;
  set_aside_ = false;
}

void TokenSession::set_aside() {
  if (!logged_in_) return;
  // Both flags change before logout(), so if it throws, the destructor makes no second logout and
  // take_again() can still log in.
  logged_in_ = false;
  set_aside_ = true;
  session_.logout();  // the login lock goes even when C_Logout fails
}

void TokenSession::take_again() {
  if (!set_aside_ || !pin_) return;
  login(*pin_, RESUME_WAIT);
}

}  // namespace quelvar::token
