/*
 * Loads PKCS#11 modules through a locked registry and drives their C function tables through
 * Module and Session objects. Module::load() and release() go through acquire() and drop(), which
 * keep the count that decides when a module is initialised and finalised. live_functions() hands
 * out the table and throws once the module is finalised, while check_rv() turns a failed return
 * value into a Pkcs11Error carrying a name and a reason. A Session shares the module's record but
 * is not counted, so the Module has to outlive the session's work. A login runs in the order
 * take_login_lock(), login_locked(), then logout() or close().
 */
#include "helper/token/pkcs11.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/dynlib.hpp"

namespace quelvar::token {

namespace {

// The names are matched as text elsewhere: reason_of_text() in reasons.cpp searches a message for
// pieces such as "ckr_pin_locked", so a changed spelling here changes the reason that is reported.
struct RvName {
  CK_RV rv;
  const char* name;
};

// Every return value named by PKCS#11 v2.40 and v3.0.
constexpr RvName RV_NAMES[] = {
    {0x00000000UL, "CKR_OK"},
    {0x00000001UL, "CKR_CANCEL"},
    {0x00000002UL, "CKR_HOST_MEMORY"},
    {0x00000003UL, "CKR_SLOT_ID_INVALID"},
    {0x00000005UL, "CKR_GENERAL_ERROR"},
    {0x00000006UL, "CKR_FUNCTION_FAILED"},
    {0x00000007UL, "CKR_ARGUMENTS_BAD"},
    {0x00000008UL, "CKR_NO_EVENT"},
    {0x00000009UL, "CKR_NEED_TO_CREATE_THREADS"},
    {0x0000000AUL, "CKR_CANT_LOCK"},
    {0x00000010UL, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x00000011UL, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x00000012UL, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x00000013UL, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x0000001BUL, "CKR_ACTION_PROHIBITED"},
    {0x00000020UL, "CKR_DATA_INVALID"},
    {0x00000021UL, "CKR_DATA_LEN_RANGE"},
    {0x00000030UL, "CKR_DEVICE_ERROR"},
    {0x00000031UL, "CKR_DEVICE_MEMORY"},
    {0x00000032UL, "CKR_DEVICE_REMOVED"},
    {0x00000035UL, "CKR_AEAD_DECRYPT_FAILED"},
    {0x00000040UL, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x00000041UL, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x00000050UL, "CKR_FUNCTION_CANCELED"},
    {0x00000051UL, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x00000054UL, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x00000060UL, "CKR_KEY_HANDLE_INVALID"},
    {0x00000062UL, "CKR_KEY_SIZE_RANGE"},
    {0x00000063UL, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x00000064UL, "CKR_KEY_NOT_NEEDED"},
    {0x00000065UL, "CKR_KEY_CHANGED"},
    {0x00000066UL, "CKR_KEY_NEEDED"},
    {0x00000067UL, "CKR_KEY_INDIGESTIBLE"},
    {0x00000068UL, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x00000069UL, "CKR_KEY_NOT_WRAPPABLE"},
    {0x0000006AUL, "CKR_KEY_UNEXTRACTABLE"},
    {0x00000070UL, "CKR_MECHANISM_INVALID"},
    {0x00000071UL, "CKR_MECHANISM_PARAM_INVALID"},
    {0x00000082UL, "CKR_OBJECT_HANDLE_INVALID"},
    {0x00000090UL, "CKR_OPERATION_ACTIVE"},
    {0x00000091UL, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x000000A0UL, "CKR_PIN_INCORRECT"},
    {0x000000A1UL, "CKR_PIN_INVALID"},
    {0x000000A2UL, "CKR_PIN_LEN_RANGE"},
    {0x000000A3UL, "CKR_PIN_EXPIRED"},
    {0x000000A4UL, "CKR_PIN_LOCKED"},
    {0x000000B0UL, "CKR_SESSION_CLOSED"},
    {0x000000B1UL, "CKR_SESSION_COUNT"},
    {0x000000B3UL, "CKR_SESSION_HANDLE_INVALID"},
    {0x000000B4UL, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0x000000B5UL, "CKR_SESSION_READ_ONLY"},
    {0x000000B6UL, "CKR_SESSION_EXISTS"},
    {0x000000B7UL, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0x000000B8UL, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0x000000C0UL, "CKR_SIGNATURE_INVALID"},
    {0x000000C1UL, "CKR_SIGNATURE_LEN_RANGE"},
    {0x000000D0UL, "CKR_TEMPLATE_INCOMPLETE"},
    {0x000000D1UL, "CKR_TEMPLATE_INCONSISTENT"},
    {0x000000E0UL, "CKR_TOKEN_NOT_PRESENT"},
    {0x000000E1UL, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0x000000E2UL, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x000000F0UL, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0x000000F1UL, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0x000000F2UL, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x00000100UL, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x00000101UL, "CKR_USER_NOT_LOGGED_IN"},
    {0x00000102UL, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x00000103UL, "CKR_USER_TYPE_INVALID"},
    {0x00000104UL, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x00000105UL, "CKR_USER_TOO_MANY_TYPES"},
    {0x00000110UL, "CKR_WRAPPED_KEY_INVALID"},
    {0x00000112UL, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x00000113UL, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x00000114UL, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x00000115UL, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x00000120UL, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x00000121UL, "CKR_RANDOM_NO_RNG"},
    {0x00000130UL, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x00000140UL, "CKR_CURVE_NOT_SUPPORTED"},
    {0x00000150UL, "CKR_BUFFER_TOO_SMALL"},
    {0x00000160UL, "CKR_SAVED_STATE_INVALID"},
    {0x00000170UL, "CKR_INFORMATION_SENSITIVE"},
    {0x00000180UL, "CKR_STATE_UNSAVEABLE"},
    {0x00000190UL, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x00000191UL, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x000001A0UL, "CKR_MUTEX_BAD"},
    {0x000001A1UL, "CKR_MUTEX_NOT_LOCKED"},
    {0x000001B0UL, "CKR_NEW_PIN_MODE"},
    {0x000001B1UL, "CKR_NEXT_OTP"},
    {0x000001C0UL, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x000001C1UL, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x000001C2UL, "CKR_LIBRARY_LOAD_FAILED"},
    {0x000001C3UL, "CKR_PIN_TOO_WEAK"},
    {0x000001C4UL, "CKR_PUBLIC_KEY_INVALID"},
    {0x00000200UL, "CKR_FUNCTION_REJECTED"},
    {0x00000201UL, "CKR_TOKEN_RESOURCE_EXCEEDED"},
    {0x00000202UL, "CKR_OPERATION_CANCEL_FAILED"},
};

// Start of the range PKCS#11 leaves to vendors. The value itself belongs to it and reads
// "CKR_VENDOR_DEFINED+0".
constexpr CK_RV VENDOR_DEFINED = 0x80000000UL;

// Eight digits whatever the width of CK_RV, which is 64 bits on some platforms: the mask drops the
// upper half, so the text takes 10 characters plus the NUL and fits the buffer. 0xA0 becomes
// "0x000000A0".
std::string hex8(CK_RV v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(v & 0xFFFFFFFFUL));
  return buf;
}

}  // namespace

// The table is searched first and the vendor range second, so 0x80000010 gives
// "CKR_VENDOR_DEFINED+16".
std::string ckr_name(CK_RV rv) {
  for (const auto& e : RV_NAMES)
    if (e.rv == rv) return e.name;
  // The offset in decimal: an "0x" form here would read, to the message
  // rules, as the standard value with the same low digits.
  if (rv >= VENDOR_DEFINED) return "CKR_VENDOR_DEFINED+" + std::to_string(rv - VENDOR_DEFINED);
  // Below the vendor range and absent from the table, such as 0x4.
  return "CKR_UNKNOWN";
}

// Several values share a reason where the user's situation is the same: a PIN of the wrong length
// and one with invalid characters are both pin_invalid, and a missing slot counts as a missing
// token. CKR_TOKEN_NOT_RECOGNIZED has no case of its own and ends as token_error.
Reason ckr_reason(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT: return Reason::pin_incorrect;
    case CKR_PIN_LOCKED: return Reason::pin_locked;
    case CKR_PIN_EXPIRED: return Reason::pin_expired;
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_INVALID: return Reason::pin_invalid;
    case CKR_DEVICE_REMOVED: return Reason::token_removed;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SLOT_ID_INVALID: return Reason::token_absent;
    default: return Reason::token_error;
  }
}

// For CKR_PIN_LOCKED the text is "CKR_PIN_LOCKED (0x000000A4)" and the reason pin_locked. The
// number keeps a value apart from others that share the name CKR_UNKNOWN.
Pkcs11Error::Pkcs11Error(CK_RV rv) : Error(ckr_reason(rv), ckr_name(rv) + " (" + hex8(rv) + ")"), rv_(rv) {}

void check_rv(CK_RV rv) {
  if (rv != CKR_OK) throw Pkcs11Error(rv);
}

// Looks at the text alone and does not touch the file system, so a path that passes may still not
// exist. The size tests come before the indexing, which makes an empty path simply false.
bool is_absolute_path(const std::string& path) {
#ifdef _WIN32
  // "C:\\..." or "C:/..."; a UNC name ("\\\\server\\share\\...") too.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  // A drive-relative name such as "C:mod.dll" fails both tests, since its third character is no
  // separator, and so does a path with a single leading backslash.
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
#else
  return !path.empty() && path[0] == '/';
#endif
}

// The field needs no terminator, as the length is given. The text is cut at the first NUL, for a
// module that pads with zeros: "ABC" followed by 29 NULs gives 3 characters, while "ABC" followed
// by 29 blanks stays 32 long.
std::string field_text(const unsigned char* data, size_t len) {
  std::string s(reinterpret_cast<const char*>(data), len);
  auto nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// The value is the in-memory image of CK_OBJECT_CLASS, in native byte order and width, because
// that is how a module reads CKA_CLASS. Where the type is 8 bytes long, so is the value.
Template class_template(CK_OBJECT_CLASS cls) {
  Bytes v(sizeof cls);
  std::memcpy(v.data(), &cls, sizeof cls);
  return {{CKA_CLASS, v}};
}

// A PKCS#11 search returns objects that match the whole template, so adding the id narrows the
// class search to the key or certificate carrying that CKA_ID.
Template class_and_id_template(CK_OBJECT_CLASS cls, const Bytes& id) {
  auto t = class_template(cls);
  t.push_back({CKA_ID, id});
  return t;
}

// ---- registry --------------------------------------------------------------

namespace detail {

// State shared by the Modules and Sessions of one loaded file. Sessions hold it by shared_ptr, so
// the record and its login_lock can outlive the unloading; after that, live is false and lib and
// fn are null.
struct LoadedModule {
  std::string path;
  platform::LibraryHandle lib = nullptr;
  CK_FUNCTION_LIST_PTR fn = nullptr;
  size_t refs = 0;                 // guarded by the registry lock
  std::atomic<bool> live{false};   // false once finalised: late session closes skip the call
  std::timed_mutex login_lock;     // held by the session that is logged in
};

}  // namespace detail

namespace {

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

// Callers must hold registry_lock(). The map is allocated once and not freed, so process exit runs
// no destructor for it or for modules still in it.
std::map<std::string, std::shared_ptr<detail::LoadedModule>>& registry() {
  static auto* r = new std::map<std::string, std::shared_ptr<detail::LoadedModule>>();
  return *r;
}

// The lock is held through loading and C_Initialize, so a second request for the same path waits
// and then finds the finished entry. Keys are compared as text: two callers share an entry when
// they spell the path identically.
std::shared_ptr<detail::LoadedModule> acquire(const std::string& path) {
  if (!is_absolute_path(path))
    throw ModuleLoadError("No se carga el módulo PKCS#11 " + path + ": la ruta no es absoluta");
  std::lock_guard<std::mutex> lock(registry_lock());
  auto& reg = registry();
  if (auto it = reg.find(path); it != reg.end()) {
    ++it->second->refs;
    return it->second;
  }
  std::string why;
  platform::LibraryHandle lib = platform::dynlib_open(path, why);
  if (!lib) throw ModuleLoadError("No se pudo cargar el módulo PKCS#11 " + path + ": " + why);
  // The one symbol looked up by name; the other functions are reached through the table it fills
  // in.
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::dynlib_symbol(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR fn = nullptr;
  // The order matters, as each test guards the next: the symbol is checked before it is called,
  // and the table before its C_Initialize is read. The library is closed again on this path
  // because no registry entry owns it yet.
  if (!get_list || get_list(&fn) != CKR_OK || !fn || !fn->C_Initialize) {
    platform::dynlib_close(lib);
    throw ModuleLoadError("El archivo " + path + " no es un módulo PKCS#11");
  }
  // The mutex callbacks stay null; together with CKF_OS_LOCKING_OK this asks the module to use the
  // system's own locks.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = fn->C_Initialize(&args);
  // Another component of this process initialised it outside the registry:
  // it is usable, and the registry finalises it with its last reference.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    platform::dynlib_close(lib);
    throw Pkcs11Error(rv);
  }
  auto m = std::make_shared<detail::LoadedModule>();
  m->path = path;
  m->lib = lib;
  m->fn = fn;
  m->refs = 1;
  m->live = true;
  reg[path] = m;
  return m;
}

// Returns the C_Finalize result of the last reference, CKR_OK otherwise.
CK_RV drop(const std::shared_ptr<detail::LoadedModule>& m) {
  std::lock_guard<std::mutex> lock(registry_lock());
  if (--m->refs > 0) return CKR_OK;
  registry().erase(m->path);
  // Cleared before C_Finalize, so that a session closed afterwards skips C_CloseSession instead of
  // calling into an unloaded library.
  m->live = false;
  CK_RV rv = m->fn->C_Finalize ? m->fn->C_Finalize(nullptr) : CKR_OK;
  platform::dynlib_close(m->lib);
  m->fn = nullptr;
  m->lib = nullptr;
  return rv;
}

// Gate before a call into the module. A null record, as in a Module that was released or moved
// from, is reported like a finalised module: CKR_CRYPTOKI_NOT_INITIALIZED, whose reason is
// token_error.
CK_FUNCTION_LIST_PTR live_functions(const std::shared_ptr<detail::LoadedModule>& m) {
  if (!m || !m->live) throw Pkcs11Error(CKR_CRYPTOKI_NOT_INITIALIZED);
  return m->fn;
}

}  // namespace

// ---- Module ------------------------------------------------------------------

Module::Module(std::shared_ptr<detail::LoadedModule> m) : m_(std::move(m)) {}
Module::Module(Module&& o) noexcept : m_(std::move(o.m_)) {}
// The reference held so far is released first, which may finalise its module; a failure there is
// dropped because the operator is noexcept. The self-assignment test keeps a Module from releasing
// the reference it is about to keep.
Module& Module::operator=(Module&& o) noexcept {
  if (this != &o) {
    detail::quietly([&] { release(); });
    m_ = std::move(o.m_);
  }
  return *this;
}
Module::~Module() {
  detail::quietly([&] { release(); });
}

Module Module::load(const std::string& path) { return Module(acquire(path)); }

// The member is emptied before drop() runs, so if check_rv() throws, the destructor finds nothing
// left and the count is not lowered twice. A second release() does nothing.
void Module::release() {
  if (!m_) return;
  auto m = std::move(m_);
  m_.reset();
  check_rv(drop(m));
}

// Returns a reference, hence the static empty string for a Module that was released or moved from.
const std::string& Module::path() const {
  static const std::string none;
  return m_ ? m_->path : none;
}

CK_FUNCTION_LIST_PTR Module::functions() const { return live_functions(m_); }

std::vector<CK_SLOT_ID> Module::slots_with_token() const {
  auto fn = live_functions(m_);
  // The count may change between the two calls (a token plugged in): retry on
  // CKR_BUFFER_TOO_SMALL.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Reset on each attempt, as the failed call may have changed it. After four attempts that all
    // end in CKR_BUFFER_TOO_SMALL, that error is thrown.
    CK_ULONG count = 0;
    check_rv(fn->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    if (count == 0) return slots;
    CK_RV rv = fn->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    check_rv(rv);
    // The second call may report fewer slots than the first, for instance 1 after 2 when a token
    // was pulled out; the unused tail is cut.
    slots.resize(count);
    return slots;
  }
  throw Pkcs11Error(CKR_BUFFER_TOO_SMALL);
}

namespace {
TokenInfo read_token_info(CK_FUNCTION_LIST_PTR fn, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  check_rv(fn->C_GetTokenInfo(slot, &info));
  TokenInfo out;
  out.label = field_text(info.label, sizeof info.label);
  out.serial_number = field_text(info.serialNumber, sizeof info.serialNumber);
  out.flags = info.flags;
  return out;
}
}  // namespace

TokenInfo Module::token_info(CK_SLOT_ID slot) const { return read_token_info(live_functions(m_), slot); }

// The new Session gets the shared record without raising refs, so it does not keep the module
// initialised. Once the last Module is released, the session's token calls throw and its close()
// skips the module. PKCS#11 requires CKF_SERIAL_SESSION on every open.
Session Module::open_session(CK_SLOT_ID slot, bool read_write) const {
  auto fn = live_functions(m_);
  CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  check_rv(fn->C_OpenSession(slot, flags, nullptr, nullptr, &h));
  return Session(m_, slot, h);
}

void Module::close_all_sessions(CK_SLOT_ID slot) const {
  auto fn = live_functions(m_);
  // Decision and call under one lock: a request that loads the module (and
  // so could open a session) waits until the call has returned.
  std::lock_guard<std::mutex> lock(registry_lock());
  if (m_->refs != 1) return;
  check_rv(fn->C_CloseAllSessions(slot));
}

// ---- Session -----------------------------------------------------------------

Session::Session(std::shared_ptr<detail::LoadedModule> m, CK_SLOT_ID slot, CK_SESSION_HANDLE h)
    : m_(std::move(m)), slot_(slot), h_(h), open_(true) {}

Session::Session(Session&& o) noexcept
    : m_(std::move(o.m_)), slot_(o.slot_), h_(o.h_), open_(o.open_), login_lock_(std::move(o.login_lock_)) {
  // The handle value stays behind in the source, and this flag is what keeps its destructor from
  // closing the session now owned here.
  o.open_ = false;
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    detail::quietly([&] { close(); });
    m_ = std::move(o.m_);
    slot_ = o.slot_;
    h_ = o.h_;
    open_ = o.open_;
    login_lock_ = std::move(o.login_lock_);
    o.open_ = false;
  }
  return *this;
}

Session::~Session() {
  detail::quietly([&] { close(); });
}

// open_ is cleared first, so a failed C_CloseSession is not tried again by the destructor. The
// unlocking object is built before the test for a finalised module, so the login lock is released
// on that early return and on a throw as well.
void Session::close() {
  if (!open_) return;
  open_ = false;
  // Closing the last session of the token also ends its login; the lock
  // goes once the call has returned, whatever it answered.
  struct Unlock {
    std::unique_lock<std::timed_mutex>& l;
    ~Unlock() {
      if (l.owns_lock()) l.unlock();
    }
  } unlock{login_lock_};
  if (!m_ || !m_->live) return;  // finalisation already closed it
  check_rv(m_->fn->C_CloseSession(h_));
}

// Handles arrive in batches of up to 32 until an empty one: 40 matches may take three calls,
// giving 32, 8 and 0. An empty template passes a null pointer and a count of 0, which matches
// every object the session can see. The attributes point into tmpl's buffers without copying them.
std::vector<CK_OBJECT_HANDLE> Session::find_objects(const Template& tmpl) const {
  auto fn = live_functions(m_);
  std::vector<CK_ATTRIBUTE> attrs;
  attrs.reserve(tmpl.size());
  for (const auto& a : tmpl)
    attrs.push_back({a.type, const_cast<unsigned char*>(a.value.data()), static_cast<CK_ULONG>(a.value.size())});
  check_rv(fn->C_FindObjectsInit(h_, attrs.empty() ? nullptr : attrs.data(), static_cast<CK_ULONG>(attrs.size())));
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = CKR_OK;
  for (;;) {
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    rv = fn->C_FindObjects(h_, batch, 32, &n);
    if (rv != CKR_OK || n == 0) break;
    found.insert(found.end(), batch, batch + n);
  }
  // Runs before either result is checked, since a search left open would make the session's next
  // C_FindObjectsInit fail with CKR_OPERATION_ACTIVE. If both calls failed, the search error is
  // the one thrown.
  CK_RV final_rv = fn->C_FindObjectsFinal(h_);
  check_rv(rv);
  check_rv(final_rv);
  return found;
}

// Asks for the length first, then for the value. An attribute of length 0 returns after the first
// call, with no buffer to fill.
Bytes Session::attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) const {
  auto fn = live_functions(m_);
  CK_ATTRIBUTE a{type, nullptr, 0};
  check_rv(fn->C_GetAttributeValue(h_, obj, &a, 1));
  // This marker is the largest CK_ULONG, not a length. A module may set it for a value it will not
  // reveal, and it must not reach the allocation below.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) throw Pkcs11Error(CKR_ATTRIBUTE_SENSITIVE);
  Bytes value(a.ulValueLen);
  if (value.empty()) return value;
  a.pValue = value.data();
  check_rv(fn->C_GetAttributeValue(h_, obj, &a, 1));
  value.resize(a.ulValueLen);
  return value;
}

// A std::timed_mutex must be unlocked by the thread that locked it, so login, logout() and close()
// of one session belong on the same thread. The first call is there for its throw on a finalised
// module.
Session::LockTake Session::take_login_lock(std::chrono::milliseconds bound) {
  live_functions(m_);
  // Locking a timed_mutex again from the thread that owns it is undefined, so a session that
  // already holds it returns here.
  if (login_lock_.owns_lock()) return LockTake::held_already;
  std::unique_lock<std::timed_mutex> lock(m_->login_lock, std::defer_lock);
  if (!lock.try_lock_for(bound)) return LockTake::timed_out;
  login_lock_ = std::move(lock);
  return LockTake::taken;
}

void Session::drop_login_lock() noexcept {
  if (login_lock_.owns_lock()) login_lock_.unlock();
}

TokenInfo Session::slot_token_info() const { return read_token_info(live_functions(m_), slot_); }

// The starting value is what gets thrown when the login lock is not held or the module is
// finalised; C_Login is not called then. CKR_USER_ALREADY_LOGGED_IN still throws but keeps the
// lock, so a later logout() or close() acts as its holder.
void Session::login_locked(const std::string& pin) {
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  if (login_lock_.owns_lock() && m_ && m_->live)
    rv = m_->fn->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                         static_cast<CK_ULONG>(pin.size()));
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) drop_login_lock();
  check_rv(rv);
}

Bytes Session::sign(CK_OBJECT_HANDLE key, const Bytes& data) const { return sign(key, CKM_SHA256_RSA_PKCS, data); }

Bytes Session::sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data) const {
  auto fn = live_functions(m_);
  CK_MECHANISM mech{mechanism, nullptr, 0};
  check_rv(fn->C_SignInit(h_, &mech, key));
  auto* in = const_cast<unsigned char*>(data.data());
  CK_ULONG len = 0;
  // With a null buffer C_Sign just reports the length, 256 for a 2048-bit RSA key, and the
  // operation stays active for the real call.
  CK_RV rv = fn->C_Sign(h_, in, static_cast<CK_ULONG>(data.size()), nullptr, &len);
  Bytes sig;
  if (rv == CKR_OK) {
    // One byte at least: a null buffer would be a second length query and
    // leave the operation active.
    sig.resize(std::max<CK_ULONG>(len, 1));
    rv = fn->C_Sign(h_, in, static_cast<CK_ULONG>(data.size()), sig.data(), &len);
  }
  if (rv != CKR_OK) {
    // A module that keeps the operation after a failure (one answering
    // CKR_BUFFER_TOO_SMALL must) would refuse the session's next
    // C_SignInit with CKR_OPERATION_ACTIVE. Cancel it; a module that ended
    // it already answers an error, which is dropped.
    fn->C_SignInit(h_, nullptr, CK_INVALID_HANDLE);
    check_rv(rv);
  }
  // The real length may be below the reported one, and the placeholder byte goes if the signature
  // is empty. The minimum keeps resize() from growing the result with zero bytes.
  sig.resize(std::min<size_t>(len, sig.size()));
  return sig;
}

// A finalised module still throws here; false covers a failed C_GetMechanismInfo. With flags of 0
// the answer is true for whatever mechanism the token lists.
bool Session::offers_mechanism(CK_MECHANISM_TYPE mechanism, CK_FLAGS flags) const {
  auto fn = live_functions(m_);
  CK_MECHANISM_INFO info{};
  if (fn->C_GetMechanismInfo(slot_, mechanism, &info) != CKR_OK) return false;
  return (info.flags & flags) == flags;
}

Bytes Session::decrypt_oaep_sha256(CK_OBJECT_HANDLE key, const Bytes& data) const {
  auto fn = live_functions(m_);
  CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM mech{CKM_RSA_PKCS_OAEP, &params, sizeof params};
  const CK_RV rv = fn->C_DecryptInit(h_, &mech, key);
  // Checked at the init step alone, before the data is involved. An error from C_Decrypt stays a
  // plain Pkcs11Error, which lets a caller tell an unsupported mechanism from a failed decryption.
  if (rv == CKR_MECHANISM_INVALID || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_ARGUMENTS_BAD)
    throw MechanismRefused(rv);
  check_rv(rv);
  CK_ULONG len = 0;
  auto* in = const_cast<unsigned char*>(data.data());
  check_rv(fn->C_Decrypt(h_, in, static_cast<CK_ULONG>(data.size()), nullptr, &len));
  Bytes plain(len);
  check_rv(fn->C_Decrypt(h_, in, static_cast<CK_ULONG>(data.size()), plain.data(), &len));
  // The length query may give an upper bound: a 2048-bit key can announce 256 bytes for a 32-byte
  // plaintext, and the rest is cut here.
  plain.resize(len);
  return plain;
}

Bytes Session::decrypt_raw_rsa(CK_OBJECT_HANDLE key, const Bytes& data) const {
  auto fn = live_functions(m_);
  CK_MECHANISM mech{CKM_RSA_X_509, nullptr, 0};
  check_rv(fn->C_DecryptInit(h_, &mech, key));
  auto* in = const_cast<unsigned char*>(data.data());
  // The block is as long as the modulus, which is as long as the input.
  CK_ULONG len = static_cast<CK_ULONG>(data.size());
  Bytes block(data.size());
  CK_RV rv = fn->C_Decrypt(h_, in, static_cast<CK_ULONG>(data.size()), block.data(), &len);
  // The module has put the size it needs into len, so one retry with that size is enough.
  if (rv == CKR_BUFFER_TOO_SMALL) {  // the operation stays active
    block.assign(len, 0);
    rv = fn->C_Decrypt(h_, in, static_cast<CK_ULONG>(data.size()), block.data(), &len);
  }
  if (rv != CKR_OK) {
    OPENSSL_cleanse(block.data(), block.size());
    check_rv(rv);
  }
  // Shrinking a vector neither clears nor frees its tail, so the bytes past len are wiped first.
  // With len 255 in a 256-byte block, that is the last byte.
  if (len < block.size()) OPENSSL_cleanse(block.data() + len, block.size() - len);
  block.resize(len);
  return block;
}

void Session::logout() {
  // Only the session that logged in logs out: the login state is shared by
  // every request on the module, and another one may be logged in.
  if (!login_lock_.owns_lock()) return;
  // Built before the calls that can throw, so the next request can take the login lock even if the
  // module is finalised or C_Logout fails.
  struct Unlock {
    std::unique_lock<std::timed_mutex>& l;
    ~Unlock() {
      if (l.owns_lock()) l.unlock();
    }
  } unlock{login_lock_};
  auto fn = live_functions(m_);
  check_rv(fn->C_Logout(h_));
}

// A failure of either step, including a finalised module, counts as false. The session is
// read-only and is closed before returning; an error from that close does not change the answer.
bool slot_opens(const Module& m, CK_SLOT_ID slot) noexcept {
  try {
    (void)m.token_info(slot);
    Session session = m.open_session(slot, false);
    detail::quietly([&] { session.close(); });
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quelvar::token
