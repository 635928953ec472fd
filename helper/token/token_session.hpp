// One logged-in use of a slot: the module loaded anew, a read-write session
// on it and the user's login. Whatever happens, the end releases in reverse
// order, every step on its own: log out, close the session, close all
// sessions of the slot, release the module. It logs out only a login it
// made: requests share the module's initialisation and PKCS#11 keeps the
// login per application, so a C_Logout after a refusal or a failed C_Login
// would end the login of another request on the same token.
#pragma once

#include <string>

#include "helper/token/keyops.hpp"
#include "helper/token/pkcs11.hpp"

namespace quelvar::token {

class TokenSession {
 public:
  // Throws ModuleLoadError or Pkcs11Error.
  TokenSession(const std::string& dll, CK_SLOT_ID slot);
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;
  ~TokenSession();

  const Session& session() const { return session_; }

  // The safeguarded login (login_with_safeguard), waiting for the login
  // lock as `wait` allows. The PIN is not copied: it must outlive every
  // take_again() of this session.
  void login(const std::string& pin, const LockWait& wait = LOGIN_WAIT);

  // The token is not needed for a while (a time-stamp is being asked for):
  // C_Logout, and the login lock goes to whoever waits for it. Nothing when
  // the session is not logged in.
  void set_aside();
  bool set_aside_now() const { return set_aside_; }
  // Logs in again after set_aside(), with the PIN given to login(), as the
  // run's next wait allows. Object handles found before set_aside() may no
  // longer be valid (a module may drop the handles of private objects at
  // C_Logout): look them up again.
  void take_again();

 private:
  Module module_;  // declared first: outlives the session
  Session session_;
  CK_SLOT_ID slot_;
  bool logged_in_ = false;
  bool set_aside_ = false;
  const std::string* pin_ = nullptr;
};

}  // namespace quelvar::token
