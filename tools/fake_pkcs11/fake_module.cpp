// A PKCS#11 v2.40 module for tests: tokens, objects, PIN flags and failures
// come from a JSON file (see fake_config.hpp). Keys are real OpenSSL keys, so
// signatures verify and OAEP decryption round-trips.
//
// Every entry point takes one process-wide lock. The library is linked with
// -z nodelete: dlclose leaves it mapped, so failure-rule counts and pulled
// tokens outlive the caller's unload, while everything else starts afresh at
// each C_Initialize.
//
// Event log: with "counters_path" set, one line per event is appended
// (O_APPEND, one write per line): "initialize" and "finalize" (successful
// calls), "session_open" / "session_close" (every session that really opened
// or closed, also those closed by C_CloseAllSessions and C_Finalize),
// "login" (every C_Login call on a valid session, whatever its outcome),
// "logout", "sign" and "decrypt" (every signature or decryption the module
// carried out with a key, successful or not; length queries do not count),
// "session_left_open" for every session C_Finalize had to close (it counts
// as "session_close" too), "refused <function>" for every call a failure
// rule answered, which then
// counts under no other event, and with "trace_calls" "call <function>" for
// every call served.
#include "ck_names.hpp"
#include "fake_config.hpp"
#include "fake_crypto.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#undef CreateMutex  // a member of CK_C_INITIALIZE_ARGS, not the Win32 function
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace quelvar::fake_pkcs11 {
namespace {

// When this variable is unset or empty, load_config parses an empty JSON object instead of a file,
// so the module can start without a configuration.
constexpr const char* CONFIG_ENV = "QUELVAR_FAKE_PKCS11_CONFIG";
constexpr const char* MANUFACTURER = "Quelvar tests";

// One signing or decryption in progress on a session. The Init call fills it in and assigning a
// fresh Operation{} ends it, which resets the active flag, the OAEP parameters and any collected
// data together.
struct Operation {
  bool active = false;
  CK_MECHANISM_TYPE mechanism = 0;
  // Kept as a handle rather than a key pointer; key_of looks the key up again on each call that
  // needs it.
  CK_OBJECT_HANDLE key = 0;
  // Tells fake_Decrypt to pass oaep_params on; when false it passes a null pointer, which selects
  // PKCS#1 v1.5 or, for CKM_RSA_X_509, no padding.
  bool oaep = false;
  OaepParams oaep_params;
  Bytes buffer;  // multi-part signing
};

// A session holds at most one search, one signature and one decryption, and the three are
// independent: a signature can start while a search or a decryption is still active.
struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  bool find_active = false;
  // Handles matched when the search began; fake_FindObjects only pages through this list, so a
  // later login or logout does not change the results.
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t found_pos = 0;
  Operation sign;
  Operation decrypt;
};

// What survives C_Finalize: failure-rule counts and pulled tokens, kept while
// the configuration file stays the same.
struct Persistent {
  // Path and full text of the configuration last loaded; load_config compares it to decide whether
  // the counts below still apply.
  std::string config_key;
  // calls and fired run parallel to cfg.failures: index i in both belongs to rule i. calls counts
  // the calls a rule matched, fired the times it gave the answer.
  std::vector<unsigned long> calls;
  std::vector<unsigned long> fired;
  std::set<CK_SLOT_ID> pulled;
  std::map<CK_SLOT_ID, unsigned long> tries_left;  // slots that count PIN tries
};

// All mutable state of the module. Access to it must hold the lock from lock_(), which guarded
// takes for the entry points that use it.
struct State {
  bool initialized = false;
  Config cfg;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  // Login belongs to the slot, not the session: one C_Login changes what every session on that
  // slot can see and do.
  std::set<CK_SLOT_ID> logged_in;
  // Counts up from 1 and is not reset by C_Initialize, so a handle kept from before a C_Finalize
  // does not match a session opened later.
  CK_SESSION_HANDLE next_session = 1;
  Persistent persistent;
};

// Never destroyed: a thread may still call in while the process exits.
std::mutex& lock_() {
  static auto* m = new std::mutex;
  return *m;
}
State& st() {
  static auto* s = new State;
  return *s;
}

// Opens, appends and closes for every event. The whole line goes out in one write so that lines
// from several processes sharing the file do not mix. A file that cannot be opened is ignored,
// because logging must not change the result of a call.
void log_line(const std::string& path, const std::string& event) {
  if (path.empty()) return;
#ifdef _WIN32
  int fd = ::_open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return;
  std::string line = event + "\n";
  (void)::_write(fd, line.data(), static_cast<unsigned>(line.size()));
  ::_close(fd);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = event + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
#endif
}

// Takes the path from the current configuration, so events must be logged before that
// configuration is dropped.
void log_event(const std::string& event) { log_line(st().cfg.counters_path, event); }

// What the traced line of the call being served adds after its name (the
// session kind, the object class searched for, the attribute read); set by
// the entry point under the module lock.
std::string& call_detail() {
  static auto* d = new std::string;
  return *d;
}

// Fills a fixed-width PKCS#11 text field: padded with blanks, no terminating zero, longer text cut
// at the width. "Quelvar tests" has 13 characters, so in the 32-byte manufacturerID it is followed
// by 19 blanks.
void pad_copy(unsigned char* dst, std::size_t width, const std::string& text) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, text.data(), std::min(width, text.size()));
}

// The pointer leads into cfg.slots and is valid only until the configuration is replaced, so use
// it within one locked call. If two slots share an id, the first one is returned.
Slot* find_slot(CK_SLOT_ID id) {
  for (auto& s : st().cfg.slots)
    if (s.id == id) return &s;
  return nullptr;
}

// A token is present when the configuration says so and no failure rule has pulled it. Pulled
// slots stay empty across C_Finalize until the configuration changes.
bool token_in(const Slot& slot) { return slot.token_present && !st().persistent.pulled.count(slot.id); }

// The token's flags; a slot that counts PIN tries shows its count in them.
CK_FLAGS flags_of(const Slot& slot) {
  if (!slot.pin_tries) return slot.token_flags;
  // at() relies on load_config having entered a count for every slot that has pin_tries.
  const unsigned long left = st().persistent.tries_left.at(slot.id);
  // The three PIN state bits from the configuration are replaced by computed ones. With pin_tries
  // 3: 3 left sets none, 2 left sets COUNT_LOW, 1 left sets COUNT_LOW and FINAL_TRY, 0 left sets
  // COUNT_LOW and LOCKED.
  CK_FLAGS flags = slot.token_flags & ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  if (left < *slot.pin_tries) flags |= CKF_USER_PIN_COUNT_LOW;
  if (left == 1) flags |= CKF_USER_PIN_FINAL_TRY;
  if (left == 0) flags |= CKF_USER_PIN_LOCKED;
  return flags;
}

// The failure rule answer for this call, if one fires.
std::optional<CK_RV> injected(const char* fn, std::optional<CK_SLOT_ID> slot) {
  State& s = st();
  std::optional<CK_RV> answer;
  for (std::size_t i = 0; i < s.cfg.failures.size(); ++i) {
    const FailureRule& rule = s.cfg.failures[i];
    if (rule.fn != fn) continue;
    // A rule tied to a slot matches only calls that concern that slot, so calls without a slot,
    // such as C_Initialize or C_GetSlotList, pass it by.
    if (rule.slot && (!slot || *slot != *rule.slot)) continue;
    unsigned long call = ++s.persistent.calls[i];
    // With after 2 and times 1, calls 1 and 2 pass, call 3 is answered by the rule, and call 4
    // passes again because fired has reached 1. Without times the rule answers every call from the
    // third on.
    if (answer || call <= rule.after) continue;
    if (rule.times && s.persistent.fired[i] >= *rule.times) continue;
    ++s.persistent.fired[i];
    answer = rule.rv;
    if (rule.pull_token) {
      // A call that concerns a slot pulls only that slot's token; a rule without a slot that fires
      // on a slotless call pulls the tokens of all slots.
      if (slot) {
        s.persistent.pulled.insert(*slot);
      } else if (rule.slot) {
        s.persistent.pulled.insert(*rule.slot);
      } else {
        for (const auto& sl : s.cfg.slots) s.persistent.pulled.insert(sl.id);
      }
    }
  }
  if (answer) log_event(std::string("refused ") + fn);
  return answer;
}

// Common path for closing one session, used by C_CloseSession, C_CloseAllSessions and C_Finalize,
// so each close is logged the same way. An unknown handle is ignored.
void close_session(CK_SESSION_HANDLE h) {
  State& s = st();
  auto it = s.sessions.find(h);
  if (it == s.sessions.end()) return;
  // Copied before the erase, which invalidates the iterator; the slot is still needed for the
  // login check below.
  CK_SLOT_ID slot = it->second.slot;
  s.sessions.erase(it);
  log_event("session_close");
  bool any_left = std::any_of(s.sessions.begin(), s.sessions.end(), [&](const auto& p) { return p.second.slot == slot; });
  // Closing the last session on a slot logs the user out, as PKCS#11 prescribes; otherwise the
  // next session opened there would start logged in.
  if (!any_left) s.logged_in.erase(slot);
}

// Resolves a session for a call named `fn`: validity, failure rules, then a
// pulled token. `event`, when given, is logged once no rule answered the
// call. On success `out` points at the session.
CK_RV enter(const char* fn, CK_SESSION_HANDLE h, Session*& out, const char* event = nullptr) {
  State& s = st();
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = s.sessions.find(h);
  if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // Rules run after the handle check, so calls with a bad handle do not advance any rule's count,
  // and before the token check, so a rule can still answer on a slot whose token was pulled.
  if (auto rv = injected(fn, it->second.slot)) return *rv;
  // Logged before the token check: a C_Login on a session whose token was pulled still counts as a
  // login attempt.
  if (event) log_event(event);
  Slot* slot = find_slot(it->second.slot);
  if (!slot || !token_in(*slot)) return CKR_DEVICE_REMOVED;
  // Points into the session map; it stays valid while other sessions come and go, but not after
  // this session is closed.
  out = &it->second;
  return CKR_OK;
}

// Returns null for a private object while nobody is logged in on the slot, so the caller cannot
// tell a hidden object from a handle that does not exist.
const Object* object_in(const Session& sess, CK_OBJECT_HANDLE h) {
  Slot* slot = find_slot(sess.slot);
  if (!slot) return nullptr;
  for (const auto& o : slot->objects) {
    if (o.handle != h) continue;
    if (o.is_private && !st().logged_in.count(sess.slot)) return nullptr;
    return &o;
  }
  return nullptr;
}

// Every template entry must be present with exactly the same bytes. An empty template matches
// every object, which is how PKCS#11 asks for all of them.
bool matches(const Object& o, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& tmpl) {
  for (const auto& [type, wanted] : tmpl) {
    auto it = o.attributes.find(type);
    if (it == o.attributes.end() || it->second != wanted) return false;
  }
  return true;
}

// A missing or empty attribute counts as false, so a key must state CKA_SIGN or CKA_DECRYPT
// explicitly to be usable.
bool attribute_true(const Object& o, CK_ATTRIBUTE_TYPE type) {
  auto it = o.attributes.find(type);
  return it != o.attributes.end() && !it->second.empty() && it->second[0] == CK_TRUE;
}

// `ok` reports only whether the file could be opened, which lets the caller tell an unreadable
// file from an empty one. Binary mode keeps the bytes as they are on every platform.
std::string read_text_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Loads the configuration named by the environment; resets the persistent
// state when the file changed since it was last read.
CK_RV load_config() {
  State& s = st();
  const char* path = std::getenv(CONFIG_ENV);
  std::string text = "{}";
  // Directory part of the configuration path, handed to parse_config: "conf/a.json" gives "conf",
  // and a name without a slash leaves it empty.
  std::string base_dir;
  if (path && *path) {
    bool ok = false;
    text = read_text_file(path, ok);
    if (!ok) {
      std::fprintf(stderr, "fake pkcs11: cannot read the configuration %s\n", path);
      return CKR_GENERAL_ERROR;
    }
    std::string p(path);
    auto slash = p.rfind('/');
    if (slash != std::string::npos) base_dir = p.substr(0, slash);
  }
  try {
    s.cfg = parse_config(text, base_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake pkcs11: %s: %s\n", path ? path : "(no configuration)", e.what());
    s.cfg = Config{};
    return CKR_GENERAL_ERROR;
  }
  // Built from the content as well as the path, so editing the file in place also resets the
  // counts, while loading the same file again keeps them.
  std::string key = std::string(path ? path : "") + "\n" + text;
  if (key != s.persistent.config_key) {
    s.persistent = Persistent{};
    s.persistent.config_key = key;
  }
  for (const Slot& slot : s.cfg.slots)
    if (slot.pin_tries) s.persistent.tries_left.emplace(slot.id, slot.pin_tries_left);
  // After a reset this creates zeroed counters. With an unchanged configuration the number of
  // rules is the same and the resize changes nothing.
  s.persistent.calls.resize(s.cfg.failures.size(), 0);
  s.persistent.fired.resize(s.cfg.failures.size(), 0);
  return CKR_OK;
}

// Resolves a slot for a call named `fn`: initialisation, slot id, failure
// rules and, with `need_token`, the token's presence.
CK_RV enter_slot(const char* fn, CK_SLOT_ID id, Slot*& out, bool need_token = true) {
  if (!st().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot* slot = find_slot(id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  if (auto rv = injected(fn, id)) return *rv;
  if (need_token && !token_in(*slot)) return CKR_TOKEN_NOT_PRESENT;
  out = slot;
  return CKR_OK;
}

// A list in the caller's buffer, PKCS#11 style: a null buffer asks for the
// length, a short one answers CKR_BUFFER_TOO_SMALL with the length needed.
template <class T>
CK_RV hand_out_list(const std::vector<T>& items, T* out, CK_ULONG_PTR count) {
  // The null check comes first because *count is an input only when there is a buffer. With 3
  // items and room for 2, the call writes 3 to *count, copies nothing and returns
  // CKR_BUFFER_TOO_SMALL. Callers must have checked that count is not null.
  if (out && *count < items.size()) {
    *count = static_cast<CK_ULONG>(items.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  if (out) std::copy(items.begin(), items.end(), out);
  *count = static_cast<CK_ULONG>(items.size());
  return CKR_OK;
}

// The configured wait of an entry point, taken before its lock.
void pause(const char* fn) {
  unsigned long ms = 0;
  {
    // The lock is held only to read the delay and released before sleeping, so a slow entry point
    // does not hold up calls from other threads during its wait.
    std::lock_guard<std::mutex> guard(lock_());
    auto it = st().cfg.delays_ms.find(fn);
    if (it != st().cfg.delays_ms.end()) ms = it->second;
  }
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Runs the entry point `fn` under the module lock, after its configured
// wait; no exception crosses the C boundary.
template <class F>
CK_RV guarded(const char* fn, F&& body) {
  try {
    pause(fn);
    std::lock_guard<std::mutex> guard(lock_());
    // Read before the call: C_Finalize forgets the configuration, and
    // C_Initialize reads it.
    const bool traced = st().cfg.trace_calls;
    const std::string path = st().cfg.counters_path;
    // The string is shared by all calls, so without this a call that sets no detail would show
    // that of the one before.
    call_detail().clear();
    CK_RV rv = body();
    std::string line = std::string("call ") + fn + (call_detail().empty() ? "" : " " + call_detail());
    // The path saved above lets C_Finalize be traced after it dropped the configuration. The other
    // branch covers C_Initialize, where tracing may be switched on only by the configuration the
    // call has just loaded.
    if (traced) log_line(path, line);
    else if (st().cfg.trace_calls) log_event(line);
    return rv;
  } catch (const std::bad_alloc&) {
    // Covers allocation failures in the body, such as copying input or building a list; the lock
    // guard releases the mutex on this path too.
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// ---- general purpose ------------------------------------------------------

CK_RV fake_Initialize(CK_VOID_PTR init_args) {
  return guarded("C_Initialize", [&]() -> CK_RV {
    State& s = st();
    if (init_args) {
      auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(init_args);
      if (args->pReserved) return CKR_ARGUMENTS_BAD;
      // PKCS#11 allows either all four mutex callbacks or none. They are only counted here: the
      // module locks with its own std::mutex and calls none of them.
      int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) + (args->LockMutex != nullptr) +
                  (args->UnlockMutex != nullptr);
      if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    }
    if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // The failure rules come from the configuration, so it has to be loaded before injected can be
    // asked.
    if (CK_RV rv = load_config(); rv != CKR_OK) return rv;
    auto rv = injected("C_Initialize", std::nullopt);
    // "Already initialised" models a module that someone else initialised:
    // it is usable afterwards.
    if (rv && *rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      // The module stays uninitialised, but the rule counts survive in s.persistent. A rule with
      // times 1 thus refuses the first C_Initialize and lets the next one through.
      s.cfg = Config{};
      return *rv;
    }
    s.initialized = true;
    s.sessions.clear();
    s.logged_in.clear();
    log_event("initialize");
    // Returns CKR_OK, or CKR_CRYPTOKI_ALREADY_INITIALIZED when a rule asked for it, in which case
    // the module is nevertheless initialised.
    return rv.value_or(CKR_OK);
  });
}

CK_RV fake_Finalize(CK_VOID_PTR reserved) {
  return guarded("C_Finalize", [&]() -> CK_RV {
    State& s = st();
    if (reserved) return CKR_ARGUMENTS_BAD;
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (auto rv = injected("C_Finalize", std::nullopt)) return *rv;
    // close_session removes the entry it is given, so taking the first one each time empties the
    // map without holding an iterator across an erase.
    while (!s.sessions.empty()) {
      log_event("session_left_open");  // the application did not close it
      close_session(s.sessions.begin()->first);
    }
    s.logged_in.clear();
    s.initialized = false;
    // Has to come before the reset below, since log_event reads the log path from the
    // configuration.
    log_event("finalize");
    s.cfg = Config{};  // frees the keys
    return CKR_OK;
  });
}

CK_RV fake_GetInfo(CK_INFO_PTR info) {
  return guarded("C_GetInfo", [&]() -> CK_RV {
    if (!st().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info) return CKR_ARGUMENTS_BAD;
    if (auto rv = injected("C_GetInfo", std::nullopt)) return *rv;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    pad_copy(info->manufacturerID, sizeof info->manufacturerID, MANUFACTURER);
    pad_copy(info->libraryDescription, sizeof info->libraryDescription, "Fake PKCS#11 module");
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

// Declared ahead because FUNCTION_LIST holds its address while its own body returns the address of
// FUNCTION_LIST.
CK_RV fake_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// ---- slots and tokens -----------------------------------------------------

CK_RV fake_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return guarded("C_GetSlotList", [&]() -> CK_RV {
    if (!st().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!count) return CKR_ARGUMENTS_BAD;
    // A caller that asks for the length first and the list second makes two calls, and failure
    // rules count both.
    if (auto rv = injected("C_GetSlotList", std::nullopt)) return *rv;
    std::vector<CK_SLOT_ID> ids;
    for (const auto& slot : st().cfg.slots)
      if (!token_present || token_in(slot)) ids.push_back(slot.id);
    return hand_out_list(ids, list, count);
  });
}

CK_RV fake_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  return guarded("C_GetSlotInfo", [&]() -> CK_RV {
    if (!info) return CKR_ARGUMENTS_BAD;
    Slot* slot = nullptr;
    // The token is not required: an empty reader must still be describable, and its state shows in
    // CKF_TOKEN_PRESENT below.
    if (CK_RV rv = enter_slot("C_GetSlotInfo", id, slot, false); rv != CKR_OK) return rv;
    std::memset(info, 0, sizeof *info);
    pad_copy(info->slotDescription, sizeof info->slotDescription, "Fake reader " + std::to_string(id));
    pad_copy(info->manufacturerID, sizeof info->manufacturerID, MANUFACTURER);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (token_in(*slot) ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV fake_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  return guarded("C_GetTokenInfo", [&]() -> CK_RV {
    State& s = st();
    if (!info) return CKR_ARGUMENTS_BAD;
    Slot* slot = nullptr;
    if (CK_RV rv = enter_slot("C_GetTokenInfo", id, slot); rv != CKR_OK) return rv;
    std::memset(info, 0, sizeof *info);
    pad_copy(info->label, sizeof info->label, slot->label);
    pad_copy(info->manufacturerID, sizeof info->manufacturerID, MANUFACTURER);
    pad_copy(info->model, sizeof info->model, "Fake token");
    pad_copy(info->serialNumber, sizeof info->serialNumber, slot->serial);
    info->flags = flags_of(*slot);
    // Counted from the open sessions on each call rather than kept as a tally: two read-only
    // sessions and one read/write session give a total of 3 and rw 1.
    CK_ULONG total = 0, rw = 0;
    for (const auto& [h, sess] : s.sessions) {
      if (sess.slot != id) continue;
      ++total;
      if (sess.flags & CKF_RW_SESSION) ++rw;
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = total;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = rw;
    info->ulMaxPinLen = 64;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    // The blanks stand for a missing time; the token flags come from the configuration and this
    // field carries no clock value.
    std::memset(info->utcTime, ' ', sizeof info->utcTime);
    return CKR_OK;
  });
}

// A mechanism the token offers: one of MECHANISMS, and of the configured
// "mechanisms" when the configuration names them.
const MechanismEntry* offered_mechanism(CK_MECHANISM_TYPE type) {
  const MechanismEntry* m = find_mechanism(type);
  const auto& only = st().cfg.mechanisms;
  if (m && only && std::find(only->begin(), only->end(), type) == only->end()) return nullptr;
  return m;
}

CK_RV fake_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return guarded("C_GetMechanismList", [&]() -> CK_RV {
    if (!count) return CKR_ARGUMENTS_BAD;
    Slot* slot = nullptr;
    if (CK_RV rv = enter_slot("C_GetMechanismList", id, slot); rv != CKR_OK) return rv;
    std::vector<CK_MECHANISM_TYPE> types;
    for (const auto& m : MECHANISMS)
      if (offered_mechanism(m.type)) types.push_back(m.type);
    return hand_out_list(types, list, count);
  });
}

CK_RV fake_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return guarded("C_GetMechanismInfo", [&]() -> CK_RV {
    if (!info) return CKR_ARGUMENTS_BAD;
    Slot* slot = nullptr;
    if (CK_RV rv = enter_slot("C_GetMechanismInfo", id, slot); rv != CKR_OK) return rv;
    const MechanismEntry* m = offered_mechanism(type);
    if (!m) return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = m->min_bits;
    info->ulMaxKeySize = m->max_bits;
    info->flags = m->flags;
    return CKR_OK;
  });
}

// ---- sessions -------------------------------------------------------------

CK_RV fake_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  return guarded("C_OpenSession", [&]() -> CK_RV {
    State& s = st();
    if (!out) return CKR_ARGUMENTS_BAD;
    Slot* slot = nullptr;
    if (CK_RV rv = enter_slot("C_OpenSession", id, slot); rv != CKR_OK) return rv;
    // Set after enter_slot, so a call refused by a rule or made on an empty slot is traced without
    // the session kind.
    call_detail() = flags & CKF_RW_SESSION ? "rw" : "ro";
    // PKCS#11 requires this flag on every C_OpenSession; the check comes before a handle is taken,
    // so a refused call uses none up.
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    CK_SESSION_HANDLE h = s.next_session++;
    Session sess;
    sess.slot = id;
    sess.flags = flags;
    s.sessions.emplace(h, std::move(sess));
    log_event("session_open");
    *out = h;
    return CKR_OK;
  });
}

CK_RV fake_CloseSession(CK_SESSION_HANDLE h) {
  return guarded("C_CloseSession", [&]() -> CK_RV {
    State& s = st();
    if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Looks the session up itself instead of using enter, so a session can still be closed after
    // its token was pulled rather than answering CKR_DEVICE_REMOVED.
    auto it = s.sessions.find(h);
    if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    if (auto rv = injected("C_CloseSession", it->second.slot)) return *rv;
    close_session(h);
    return CKR_OK;
  });
}

CK_RV fake_CloseAllSessions(CK_SLOT_ID id) {
  return guarded("C_CloseAllSessions", [&]() -> CK_RV {
    State& s = st();
    Slot* slot = nullptr;
    if (CK_RV rv = enter_slot("C_CloseAllSessions", id, slot, false); rv != CKR_OK) return rv;
    // Handles are collected first because close_session erases from the map being searched.
    std::vector<CK_SESSION_HANDLE> doomed;
    for (const auto& [h, sess] : s.sessions)
      if (sess.slot == id) doomed.push_back(h);
    for (auto h : doomed) close_session(h);
    s.logged_in.erase(id);
    return CKR_OK;
  });
}

CK_RV fake_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  return guarded("C_GetSessionInfo", [&]() -> CK_RV {
    if (!info) return CKR_ARGUMENTS_BAD;
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_GetSessionInfo", h, sess); rv != CKR_OK) return rv;
    bool rw = sess->flags & CKF_RW_SESSION;
    bool user = st().logged_in.count(sess->slot) > 0;
    info->slotID = sess->slot;
    // The state combines the session's own read/write flag with the slot's login, so a login made
    // through one session changes the state reported for the others on that slot.
    info->state = rw ? (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                     : (user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    info->flags = sess->flags;
    info->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV fake_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  return guarded("C_Login", [&]() -> CK_RV {
    State& s = st();
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_Login", h, sess, "login"); rv != CKR_OK) return rv;
    if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (!pin && pin_len > 0) return CKR_ARGUMENTS_BAD;
    if (s.logged_in.count(sess->slot)) return CKR_USER_ALREADY_LOGGED_IN;
    Slot* slot = find_slot(sess->slot);
    // Checked before the PIN is compared, so a locked token refuses even the right PIN, and the
    // decrement below never runs on a count of 0. It also covers slots without pin_tries whose
    // configured flags say locked.
    if (flags_of(*slot) & CKF_USER_PIN_LOCKED) return CKR_PIN_LOCKED;
    // Compared by hash: the module makes no copy of the PIN it is given.
    const PinHash given = pin_hash(pin, pin ? pin_len : 0);
    // CRYPTO_memcmp takes the same time wherever the hashes differ, unlike memcmp.
    if (CRYPTO_memcmp(given.data(), slot->pin_sha256.data(), given.size()) != 0) {
      if (slot->pin_tries) --s.persistent.tries_left.at(slot->id);
      return CKR_PIN_INCORRECT;
    }
    // A correct PIN restores the full number of tries: with pin_tries 3, two wrong PINs leave 1
    // and a right one then sets it back to 3.
    if (slot->pin_tries) s.persistent.tries_left.at(slot->id) = *slot->pin_tries;
    s.logged_in.insert(sess->slot);
    return CKR_OK;
  });
}

CK_RV fake_Logout(CK_SESSION_HANDLE h) {
  return guarded("C_Logout", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_Logout", h, sess); rv != CKR_OK) return rv;
    // erase returns the number of entries removed, so 0 means that nobody was logged in on this
    // slot.
    if (!st().logged_in.erase(sess->slot)) return CKR_USER_NOT_LOGGED_IN;
    log_event("logout");
    return CKR_OK;
  });
}

// ---- objects --------------------------------------------------------------

CK_RV fake_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  return guarded("C_GetAttributeValue", [&]() -> CK_RV {
    // Collected before the session and argument checks, so the trace names the requested
    // attributes even for a call that fails; tmpl may still be null at this point.
    for (CK_ULONG i = 0; tmpl && i < n; ++i)
      call_detail() += (i ? "," : "") + std::string(name_of(ATTRIBUTE_NAMES, tmpl[i].type));
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_GetAttributeValue", h, sess); rv != CKR_OK) return rv;
    if (!tmpl && n > 0) return CKR_ARGUMENTS_BAD;
    const Object* o = object_in(*sess, obj);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    // Keeps the first error while the loop goes on. PKCS#11 wants every entry of the template
    // processed even when one of them fails, so the caller still gets the other values.
    auto note = [&](CK_RV rv) {
      if (result == CKR_OK) result = rv;
    };
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_ATTRIBUTE& a = tmpl[i];
      // A configured return code wins over the sensitive list and over a stored value, which lets
      // a test make a single attribute fail on an otherwise normal object.
      if (auto forced = o->attribute_rv.find(a.type); forced != o->attribute_rv.end()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        note(forced->second);
        continue;
      }
      if (std::find(o->sensitive.begin(), o->sensitive.end(), a.type) != o->sensitive.end()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        note(CKR_ATTRIBUTE_SENSITIVE);
        continue;
      }
      auto it = o->attributes.find(a.type);
      if (it == o->attributes.end()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        note(CKR_ATTRIBUTE_TYPE_INVALID);
        continue;
      }
      const Bytes& v = it->second;
      // A null pValue asks for the length. For a value of 20 bytes, a null pointer yields length
      // 20, a 16-byte buffer yields CK_UNAVAILABLE_INFORMATION with CKR_BUFFER_TOO_SMALL, and a
      // 32-byte buffer is filled with 20 bytes and its length set to 20.
      if (!a.pValue) {
        a.ulValueLen = static_cast<CK_ULONG>(v.size());
      } else if (a.ulValueLen < v.size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        note(CKR_BUFFER_TOO_SMALL);
      } else {
        if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
        a.ulValueLen = static_cast<CK_ULONG>(v.size());
      }
    }
    return result;
  });
}

CK_RV fake_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG n) {
  return guarded("C_FindObjectsInit", [&]() -> CK_RV {
    call_detail() = "all";
    for (CK_ULONG i = 0; tmpl && i < n; ++i) {
      // Only for the trace: entries that are not a well-formed CKA_CLASS are passed over, and the
      // search itself judges them below.
      if (tmpl[i].type != CKA_CLASS || !tmpl[i].pValue || tmpl[i].ulValueLen != sizeof(CK_OBJECT_CLASS)) continue;
      CK_OBJECT_CLASS cls;
      // Copied instead of read through a cast pointer, because the caller's buffer need not be
      // aligned for CK_OBJECT_CLASS.
      std::memcpy(&cls, tmpl[i].pValue, sizeof cls);
      call_detail() = cls == CKO_CERTIFICATE ? "certificates" : cls == CKO_PRIVATE_KEY ? "private_keys" : "objects";
    }
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_FindObjectsInit", h, sess); rv != CKR_OK) return rv;
    if (!tmpl && n > 0) return CKR_ARGUMENTS_BAD;
    if (sess->find_active) return CKR_OPERATION_ACTIVE;
    // The template is copied and checked in full before the session is touched, so a bad argument
    // leaves no half-started search.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> wanted;
    for (CK_ULONG i = 0; i < n; ++i) {
      const auto* p = static_cast<const unsigned char*>(tmpl[i].pValue);
      if (!p && tmpl[i].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
      wanted.emplace_back(tmpl[i].type, p ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{});
    }
    sess->found.clear();
    sess->found_pos = 0;
    bool user = st().logged_in.count(sess->slot) > 0;
    // The whole search happens here. Private objects are left out silently without a login, so the
    // same template can find more after C_Login.
    for (const auto& o : find_slot(sess->slot)->objects)
      if ((!o.is_private || user) && matches(o, wanted)) sess->found.push_back(o.handle);
    sess->find_active = true;
    return CKR_OK;
  });
}

CK_RV fake_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  return guarded("C_FindObjects", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_FindObjects", h, sess); rv != CKR_OK) return rv;
    if (!count || (!out && max > 0)) return CKR_ARGUMENTS_BAD;
    if (!sess->find_active) return CKR_OPERATION_NOT_INITIALIZED;
    // found_pos carries over between calls: with 5 matches and max 2, successive calls return 2,
    // 2, 1 and then 0, which tells the caller the search is exhausted. It stays active until
    // C_FindObjectsFinal.
    CK_ULONG k = 0;
    while (k < max && sess->found_pos < sess->found.size()) out[k++] = sess->found[sess->found_pos++];
    *count = k;
    return CKR_OK;
  });
}

CK_RV fake_FindObjectsFinal(CK_SESSION_HANDLE h) {
  return guarded("C_FindObjectsFinal", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_FindObjectsFinal", h, sess); rv != CKR_OK) return rv;
    if (!sess->find_active) return CKR_OPERATION_NOT_INITIALIZED;
    sess->find_active = false;
    sess->found.clear();
    return CKR_OK;
  });
}

// ---- signing and decryption -----------------------------------------------

// Checks the key and mechanism of a C_SignInit / C_DecryptInit.
CK_RV check_key(const Session& sess, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage,
                CK_FLAGS mech_flag) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  Slot* slot = find_slot(sess.slot);
  const Object* o = nullptr;
  for (const auto& cand : slot->objects)
    if (cand.handle == key) o = &cand;
  if (!o || o->object_class != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
  // Unlike object_in, this admits that the private key exists and reports the missing login.
  if (o->is_private && !st().logged_in.count(sess.slot)) return CKR_USER_NOT_LOGGED_IN;
  const MechanismEntry* m = offered_mechanism(mech->mechanism);
  if (!m || !(m->flags & mech_flag)) return CKR_MECHANISM_INVALID;
  // Rejects a mismatch in both directions: an RSA mechanism with an EC key, and an ECDSA mechanism
  // with an RSA key.
  if (m->rsa != static_cast<bool>(EVP_PKEY_is_a(o->key.get(), "RSA"))) return CKR_KEY_TYPE_INCONSISTENT;
  if (!attribute_true(*o, usage)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// The key remains owned by its object in the configuration; callers must not free it or keep it
// beyond the call.
EVP_PKEY* key_of(const Session& sess, CK_OBJECT_HANDLE key) {
  for (const auto& o : find_slot(sess.slot)->objects)
    if (o.handle == key) return o.key.get();
  return nullptr;
}

// A failed call ends the session's operation, as PKCS#11 requires.
void end_operation(CK_SESSION_HANDLE h, Operation Session::*op) {
  auto it = st().sessions.find(h);
  if (it != st().sessions.end()) it->second.*op = Operation{};
}

// Places an output in the caller's buffer, PKCS#11 style: a null buffer asks
// for the length, a short one answers CKR_BUFFER_TOO_SMALL. `done` tells
// whether the operation ends.
CK_RV hand_out(const Bytes& data, CK_BYTE_PTR out, CK_ULONG_PTR out_len, bool& done) {
  done = false;
  if (!out) {
    *out_len = static_cast<CK_ULONG>(data.size());
    return CKR_OK;
  }
  if (*out_len < data.size()) {
    *out_len = static_cast<CK_ULONG>(data.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  *out_len = static_cast<CK_ULONG>(data.size());
  done = true;
  return CKR_OK;
}

// The buffer starts empty and the OAEP fields at their defaults; fake_DecryptInit fills in the
// latter before storing the result.
Operation start_operation(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
  Operation op;
  op.active = true;
  op.mechanism = mechanism;
  op.key = key;
  return op;
}

CK_RV fake_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  return guarded("C_SignInit", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_SignInit", h, sess); rv != CKR_OK) return rv;
    if (sess->sign.active) return CKR_OPERATION_ACTIVE;
    // Runs before mech is read below, because it is also what rejects a null mechanism pointer.
    if (CK_RV rv = check_key(*sess, mech, key, CKA_SIGN, CKF_SIGN); rv != CKR_OK) return rv;
    if (mech->pParameter || mech->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    sess->sign = start_operation(mech->mechanism, key);
    return CKR_OK;
  });
}

// Ends (or, for length queries, keeps) a signing operation over `data`.
CK_RV finish_sign(Session& sess, const Bytes& data, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  EVP_PKEY* key = key_of(sess, sess.sign.key);
  if (!sig) {
    *sig_len = static_cast<CK_ULONG>(signature_size(key, sess.sign.mechanism));
    return CKR_OK;
  }
  if (*sig_len < signature_size(key, sess.sign.mechanism)) {
    *sig_len = static_cast<CK_ULONG>(signature_size(key, sess.sign.mechanism));
    return CKR_BUFFER_TOO_SMALL;
  }
  log_event("sign");
  Bytes out;
  CK_RV rv = sign(key, sess.sign.mechanism, data, out);
  // The operation ends whether or not signing worked; a new C_SignInit is needed either way.
  sess.sign = Operation{};
  if (rv != CKR_OK) return rv;
  bool done = false;
  return hand_out(out, sig, sig_len, done);
}

CK_RV fake_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  return guarded("C_Sign", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_Sign", h, sess); rv != CKR_OK) {
      // Also reached when a failure rule answered: the session is then still open, and its
      // signature must be dropped so that a new C_SignInit is not refused as already active.
      end_operation(h, &Session::sign);
      return rv;
    }
    if (!sess->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!sig_len || (!data && len > 0)) {
      sess->sign = Operation{};
      return CKR_ARGUMENTS_BAD;
    }
    return finish_sign(*sess, data ? Bytes(data, data + len) : Bytes{}, sig, sig_len);
  });
}

CK_RV fake_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
  return guarded("C_SignUpdate", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_SignUpdate", h, sess); rv != CKR_OK) {
      end_operation(h, &Session::sign);
      return rv;
    }
    if (!sess->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!part && len > 0) {
      sess->sign = Operation{};
      return CKR_ARGUMENTS_BAD;
    }
    // Parts are only appended; hashing and padding happen in one go in finish_sign, so
    // CKM_RSA_PKCS can be fed in pieces as well.
    if (part) sess->sign.buffer.insert(sess->sign.buffer.end(), part, part + len);
    return CKR_OK;
  });
}

CK_RV fake_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  return guarded("C_SignFinal", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_SignFinal", h, sess); rv != CKR_OK) {
      end_operation(h, &Session::sign);
      return rv;
    }
    if (!sess->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!sig_len) {
      sess->sign = Operation{};
      return CKR_ARGUMENTS_BAD;
    }
    // The collected data also stays in the operation, so a length query followed by the real
    // C_SignFinal signs the same bytes.
    Bytes data = sess->sign.buffer;
    return finish_sign(*sess, data, sig, sig_len);
  });
}

CK_RV fake_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  return guarded("C_DecryptInit", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_DecryptInit", h, sess); rv != CKR_OK) return rv;
    if (sess->decrypt.active) return CKR_OPERATION_ACTIVE;
    if (CK_RV rv = check_key(*sess, mech, key, CKA_DECRYPT, CKF_DECRYPT); rv != CKR_OK) return rv;
    // Built in a local variable and stored only after the parameters were accepted; a rejected
    // C_DecryptInit leaves the session without an active decryption.
    Operation op = start_operation(mech->mechanism, key);
    if (mech->mechanism == CKM_RSA_PKCS_OAEP) {
      op.oaep = true;
      if (CK_RV rv = parse_oaep_params(*mech, op.oaep_params); rv != CKR_OK) return rv;
    } else if (mech->pParameter || mech->ulParameterLen) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    sess->decrypt = std::move(op);
    return CKR_OK;
  });
}

CK_RV fake_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return guarded("C_Decrypt", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_Decrypt", h, sess); rv != CKR_OK) {
      end_operation(h, &Session::decrypt);
      return rv;
    }
    if (!sess->decrypt.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!out_len || (!in && in_len > 0)) {
      sess->decrypt = Operation{};
      return CKR_ARGUMENTS_BAD;
    }
    EVP_PKEY* key = key_of(*sess, sess->decrypt.key);
    // A 2048-bit key answers 256 here even if the plaintext turns out to be 32 bytes; the exact
    // length is known only after decrypting, and *out_len is set to it then.
    if (!out) {  // an upper bound, as real modules answer
      *out_len = static_cast<CK_ULONG>(EVP_PKEY_get_size(key));
      return CKR_OK;
    }
    Bytes plain;
    // The stored mechanism selects the padding: OAEP passes its parameters, CKM_RSA_PKCS passes
    // null, and CKM_RSA_X_509 passes null with raw set.
    CK_RV rv = decrypt(key, sess->decrypt.oaep ? &sess->decrypt.oaep_params : nullptr,
                       in ? Bytes(in, in + in_len) : Bytes{}, plain, sess->decrypt.mechanism == CKM_RSA_X_509);
    // A failed decryption ends the operation, so the caller has to start again with C_DecryptInit.
    if (rv != CKR_OK) {
      log_event("decrypt");
      sess->decrypt = Operation{};
      return rv;
    }
    bool done = false;
    rv = hand_out(plain, out, out_len, done);
    // What it decrypted (a content key) stays in the caller's buffer only.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    // With a buffer that is too small the operation stays active, and the caller can repeat the
    // call with the length just reported.
    if (done) {
      log_event("decrypt");
      sess->decrypt = Operation{};
    }
    return rv;
  });
}

CK_RV fake_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
  return guarded("C_GenerateRandom", [&]() -> CK_RV {
    Session* sess = nullptr;
    if (CK_RV rv = enter("C_GenerateRandom", h, sess); rv != CKR_OK) return rv;
    if (!out && len > 0) return CKR_ARGUMENTS_BAD;
    // RAND_bytes returns 1 only on success; a length of 0 skips it and succeeds.
    if (len > 0 && RAND_bytes(out, static_cast<int>(len)) != 1) return CKR_FUNCTION_FAILED;
    return CKR_OK;
  });
}

// ---- everything else ------------------------------------------------------

// One stub per signature shape: CKR_FUNCTION_NOT_SUPPORTED, whatever the arguments.
template <class Fn>
struct Unsupported;
// Takes the parameter types from the function pointer type, so each stub has exactly the signature
// its place in the table needs. The stubs do not go through guarded: they take no lock, leave no
// trace and are not subject to failure rules.
template <class... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  static CK_RV call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
// Pastes the PKCS#11 pointer type from the function name: C_InitPIN becomes CK_C_InitPIN, the type
// that Unsupported is specialised on.
#define FAKE_UNSUPPORTED(name) Unsupported<CK_##name>::call

// Filled by position, so the entries must keep the member order of CK_FUNCTION_LIST. A function
// the module does not provide still needs its stub here, because callers may call through any
// pointer in the table.
CK_FUNCTION_LIST FUNCTION_LIST = {
    {2, 40},
    fake_Initialize,
    fake_Finalize,
    fake_GetInfo,
    fake_GetFunctionList,
    fake_GetSlotList,
    fake_GetSlotInfo,
    fake_GetTokenInfo,
    fake_GetMechanismList,
    fake_GetMechanismInfo,
    FAKE_UNSUPPORTED(C_InitToken),
    FAKE_UNSUPPORTED(C_InitPIN),
    FAKE_UNSUPPORTED(C_SetPIN),
    fake_OpenSession,
    fake_CloseSession,
    fake_CloseAllSessions,
    fake_GetSessionInfo,
    FAKE_UNSUPPORTED(C_GetOperationState),
    FAKE_UNSUPPORTED(C_SetOperationState),
    fake_Login,
    fake_Logout,
    FAKE_UNSUPPORTED(C_CreateObject),
    FAKE_UNSUPPORTED(C_CopyObject),
    FAKE_UNSUPPORTED(C_DestroyObject),
    FAKE_UNSUPPORTED(C_GetObjectSize),
    fake_GetAttributeValue,
    FAKE_UNSUPPORTED(C_SetAttributeValue),
    fake_FindObjectsInit,
    fake_FindObjects,
    fake_FindObjectsFinal,
    FAKE_UNSUPPORTED(C_EncryptInit),
    FAKE_UNSUPPORTED(C_Encrypt),
    FAKE_UNSUPPORTED(C_EncryptUpdate),
    FAKE_UNSUPPORTED(C_EncryptFinal),
    fake_DecryptInit,
    fake_Decrypt,
    FAKE_UNSUPPORTED(C_DecryptUpdate),
    FAKE_UNSUPPORTED(C_DecryptFinal),
    FAKE_UNSUPPORTED(C_DigestInit),
    FAKE_UNSUPPORTED(C_Digest),
    FAKE_UNSUPPORTED(C_DigestUpdate),
    FAKE_UNSUPPORTED(C_DigestKey),
    FAKE_UNSUPPORTED(C_DigestFinal),
    fake_SignInit,
    fake_Sign,
    fake_SignUpdate,
    fake_SignFinal,
    FAKE_UNSUPPORTED(C_SignRecoverInit),
    FAKE_UNSUPPORTED(C_SignRecover),
    FAKE_UNSUPPORTED(C_VerifyInit),
    FAKE_UNSUPPORTED(C_Verify),
    FAKE_UNSUPPORTED(C_VerifyUpdate),
    FAKE_UNSUPPORTED(C_VerifyFinal),
    FAKE_UNSUPPORTED(C_VerifyRecoverInit),
    FAKE_UNSUPPORTED(C_VerifyRecover),
    FAKE_UNSUPPORTED(C_DigestEncryptUpdate),
    FAKE_UNSUPPORTED(C_DecryptDigestUpdate),
    FAKE_UNSUPPORTED(C_SignEncryptUpdate),
    FAKE_UNSUPPORTED(C_DecryptVerifyUpdate),
    FAKE_UNSUPPORTED(C_GenerateKey),
    FAKE_UNSUPPORTED(C_GenerateKeyPair),
    FAKE_UNSUPPORTED(C_WrapKey),
    FAKE_UNSUPPORTED(C_UnwrapKey),
    FAKE_UNSUPPORTED(C_DeriveKey),
    FAKE_UNSUPPORTED(C_SeedRandom),
    fake_GenerateRandom,
    FAKE_UNSUPPORTED(C_GetFunctionStatus),
    FAKE_UNSUPPORTED(C_CancelFunction),
    FAKE_UNSUPPORTED(C_WaitForSlotEvent),
};

// Works before C_Initialize, since callers need the table to reach that function at all. It
// touches no module state and therefore takes no lock; the table is static, so the caller must not
// free it.
CK_RV fake_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = &FUNCTION_LIST;
  return CKR_OK;
}

}  // namespace
}  // namespace quelvar::fake_pkcs11

#ifdef _WIN32
// FreeLibrary must not unmap the module either (the counterpart of -z nodelete).
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  // A static local is initialised once even when several threads arrive together, so the pinning
  // is requested a single time. The address of this very function tells Windows which module to
  // pin.
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&C_GetFunctionList), &self) != 0;
  }();
  (void)pinned;
  return quelvar::fake_pkcs11::fake_GetFunctionList(list);
}
#else
// The symbol applications look up to reach the module. The attribute exports it even when the
// library is built with hidden visibility; everything else is reached through the table.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return quelvar::fake_pkcs11::fake_GetFunctionList(list);
}
#endif
