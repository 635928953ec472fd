// The token layer: vendor PKCS#11 modules loaded by path and driven through
// the standard C API.
//
// Every use of a module (one probe, one inventory, one key operation) takes a
// `Module` reference and drops it when it ends. Modules live in a process-wide
// registry keyed by path: the first reference loads the file and calls
// C_Initialize (CKF_OS_LOCKING_OK, so the module locks for itself), the last
// one calls C_Finalize and unloads. One request's release therefore never
// finalises a module under another request's feet, and a second
// initialisation never happens while the module is in use.
//
// Because requests share one initialisation, they also share what PKCS#11
// keeps per application: the login state and the set of sessions. So a
// session that logs in holds the module's login lock until it logs out or
// closes (a second request's C_Login would fail with
// CKR_USER_ALREADY_LOGGED_IN, and its C_Logout would log the first one out),
// and C_CloseAllSessions runs only for the module's sole user, decided and
// called under the registry lock (it would close other requests' sessions).
//
// Every login goes through login_with_safeguard (keyops.hpp), which reads
// the PIN flags once it holds the login lock, right before C_Login.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/common/error.hpp"

namespace quelvar::token {

// Standard name of a PKCS#11 return value ("CKR_PIN_INCORRECT"); values the
// standard does not name read "CKR_VENDOR_DEFINED+1" (the offset from
// CKR_VENDOR_DEFINED, in decimal) or "CKR_UNKNOWN".
std::string ckr_name(CK_RV rv);

// The reply's code of a PKCS#11 return value: the PIN's, the token's
// absence or removal, and token_error for every other value.
Reason ckr_reason(CK_RV rv);

// Failure of a PKCS#11 call. Its text is "CKR_NAME (0x%08X)", which the
// user-message translators match on; its code is ckr_reason(rv).
class Pkcs11Error : public Error {
 public:
  explicit Pkcs11Error(CK_RV rv);
  std::string_view kind() const noexcept override { return "Pkcs11Error"; }
  CK_RV rv() const noexcept { return rv_; }

 private:
  CK_RV rv_;
};

// C_DecryptInit refused the mechanism or its parameters
// (CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID or CKR_ARGUMENTS_BAD):
// the token cannot do that kind of decryption at all, whatever the data.
class MechanismRefused : public Pkcs11Error {
 public:
  using Pkcs11Error::Pkcs11Error;
};

// The module file could not be loaded or is not a PKCS#11 module.
class ModuleLoadError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "ModuleLoadError"; }
};

using Bytes = std::vector<unsigned char>;

struct TokenInfo {
  std::string label;          // the 32-character field as text (blank padding kept)
  std::string serial_number;  // the 16-character field as text
  CK_FLAGS flags = 0;
};

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};
using Template = std::vector<Attribute>;

// Template helpers for the searches the helper makes.
Template class_template(CK_OBJECT_CLASS cls);
Template class_and_id_template(CK_OBJECT_CLASS cls, const Bytes& id);

namespace detail {
struct LoadedModule;
}

class Session;
struct LockWait;

// Defined in keyops.cpp; the only way to C_Login.
void login_with_safeguard(Session& session, const std::string& pin, const LockWait& wait);

// A counted reference to a loaded, initialised module.
class Module {
 public:
  // Loads (or shares) the module at `path`, which must be absolute: a bare
  // or relative name would be looked up along the library search path.
  // Throws ModuleLoadError or Pkcs11Error.
  static Module load(const std::string& path);

  Module(Module&&) noexcept;
  Module& operator=(Module&&) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();  // releases if not released yet; never throws

  std::vector<CK_SLOT_ID> slots_with_token() const;
  TokenInfo token_info(CK_SLOT_ID slot) const;
  Session open_session(CK_SLOT_ID slot, bool read_write) const;
  // C_CloseAllSessions when this reference is the module's only one; with
  // other users it does nothing (each operation closes its own sessions, and
  // the last release's C_Finalize closes whatever is left). The registry
  // lock is held from the decision to the call's return, so no other request
  // can load the module and open a session in between.
  void close_all_sessions(CK_SLOT_ID slot) const;

  // Drops this reference; the last one finalises and unloads the module.
  // Throws Pkcs11Error when C_Finalize fails (the file is unloaded anyway).
  void release();

  const std::string& path() const;
  CK_FUNCTION_LIST_PTR functions() const;

 private:
  explicit Module(std::shared_ptr<detail::LoadedModule> m);
  std::shared_ptr<detail::LoadedModule> m_;
};

class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();  // closes if still open; never throws

  std::vector<CK_OBJECT_HANDLE> find_objects(const Template& tmpl) const;
  Bytes attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) const;
  Bytes sign(CK_OBJECT_HANDLE key, const Bytes& data) const;           // CKM_SHA256_RSA_PKCS
  // RSA-OAEP SHA-256/MGF1-SHA-256. A refusal at C_DecryptInit throws
  // MechanismRefused.
  Bytes decrypt_oaep_sha256(CK_OBJECT_HANDLE key, const Bytes& data) const;
  // Raw RSA (CKM_RSA_X_509): the whole decrypted block, as the token hands it
  // out. The caller removes the padding and wipes the block.
  Bytes decrypt_raw_rsa(CK_OBJECT_HANDLE key, const Bytes& data) const;
  // C_SignInit + C_Sign with `mechanism` (no parameters). A failure after
  // C_SignInit never leaves the operation active on the session: the
  // output call always passes a buffer (so a length of 0 is a real C_Sign
  // that ends the operation, not a second length query), and after a failed
  // call the operation is cancelled (C_SignInit with no mechanism), so the
  // session can sign again.
  Bytes sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data) const;
  // True when the slot's token lists `mechanism` with all of `flags`
  // (C_GetMechanismInfo); false when it does not or the call fails.
  bool offers_mechanism(CK_MECHANISM_TYPE mechanism, CK_FLAGS flags) const;
  // C_Logout, for the session that logged in; otherwise nothing.
  void logout();
  void close();

  CK_SESSION_HANDLE handle() const { return h_; }
  CK_SLOT_ID slot() const { return slot_; }

 private:
  friend class Module;
  friend void login_with_safeguard(Session& session, const std::string& pin, const LockWait& wait);
  // Waits at most `bound` for the module's login lock.
  enum class LockTake { taken, held_already, timed_out };
  LockTake take_login_lock(std::chrono::milliseconds bound);
  void drop_login_lock() noexcept;
  // C_GetTokenInfo of this session's slot.
  TokenInfo slot_token_info() const;
  // C_Login with CKU_USER; requires the login lock, which stays until
  // logout() or close() on success and goes at once on failure. The PIN
  // travels as its UTF-8 bytes; the caller owns and wipes its buffer.
  void login_locked(const std::string& pin);
  Session(std::shared_ptr<detail::LoadedModule> m, CK_SLOT_ID slot, CK_SESSION_HANDLE h);
  std::shared_ptr<detail::LoadedModule> m_;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
  bool open_ = false;
  std::unique_lock<std::timed_mutex> login_lock_;
};

namespace detail {
// Runs one clean-up step; its failure is dropped, so that it neither hides
// the operation's result nor skips the steps after it.
template <class F>
void quietly(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}
}  // namespace detail

// Throws Pkcs11Error unless rv is CKR_OK.
void check_rv(CK_RV rv);

// An absolute path on this platform ("/..."; on Windows "C:\\..." or a UNC
// name): the only kind of module path the token layer loads.
bool is_absolute_path(const std::string& path);

// Text of a fixed-width blank-padded PKCS#11 field.
std::string field_text(const unsigned char* data, size_t len);

// Whether the token in `slot` answers and opens a session: what makes the
// inventory list the slot, and /status say a token is present.
bool slot_opens(const Module& m, CK_SLOT_ID slot) noexcept;

}  // namespace quelvar::token
