/*
 * Loads a PKCS#11 module at run time and wraps its C function table in calls that return vectors
 * and throw on error. The constructor fetches the table, and everything else goes through it. A
 * caller then runs initialize(), picks a slot, opens a session, logs in if the objects need it,
 * finds handles and passes them to attribute, sign or decrypt_oaep_sha256. Variable-length results
 * are fetched by asking for the length first and the data second. initialize() and finalize()
 * return the raw code instead of throwing, so tests can check it.
 */
#include "support/pkcs11_client.hpp"

#include "ck_names.hpp"

#include <dlfcn.h>

namespace quelvar::testsupport {

std::string ckr_name(CK_RV rv) { return fake_pkcs11::ckr_name(rv); }

Pkcs11Error::Pkcs11Error(const std::string& call, CK_RV rv_)
    : std::runtime_error(call + ": " + ckr_name(rv_)), rv(rv_) {}

void check_rv(CK_RV rv, const std::string& call) {
  if (rv != CKR_OK) throw Pkcs11Error(call, rv);
}

std::string padded_text(const unsigned char* field, std::size_t size) {
  // The field has a fixed width and no terminator, so the size must be given. Only the end is
  // trimmed: "My token   " becomes "My token", and an all-blank field becomes empty.
  std::string s(reinterpret_cast<const char*>(field), size);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

Pkcs11Module::Pkcs11Module(const std::string& path) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL keeps
  // the module's symbols from being used to resolve other libraries.
  lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (why ? why : "?"));
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib_, "C_GetFunctionList"));
  // The library is closed by hand on this path because the destructor doesn't run when the
  // constructor throws.
  if (!get || get(&fn_) != CKR_OK || !fn_) {
    ::dlclose(lib_);
    throw std::runtime_error(path + " is not a PKCS#11 module");
  }
}

Pkcs11Module::~Pkcs11Module() {
  if (initialized_) fn_->C_Finalize(nullptr);
  ::dlclose(lib_);
}

CK_RV Pkcs11Module::initialize() {
  // Zeroing leaves the mutex callbacks null, which together with the flag asks the module to use
  // the system's own locks.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = fn_->C_Initialize(&args);
  // The flag records that this object owes a C_Finalize. Any other return code leaves it as it
  // was.
  if (rv == CKR_OK) initialized_ = true;
  return rv;
}

CK_RV Pkcs11Module::finalize() {
  CK_RV rv = fn_->C_Finalize(nullptr);
  // After a failure the flag stays set, so the destructor tries once more.
  if (rv == CKR_OK) initialized_ = false;
  return rv;
}

std::vector<CK_SLOT_ID> Pkcs11Module::slots(bool token_present) {
  CK_ULONG n = 0;
  // A null list asks for the count alone. The second call takes n as the capacity and writes back
  // the number filled in, hence the final resize.
  check_rv(fn_->C_GetSlotList(token_present ? CK_TRUE : CK_FALSE, nullptr, &n), "C_GetSlotList");
  std::vector<CK_SLOT_ID> out(n);
  if (n > 0) check_rv(fn_->C_GetSlotList(token_present ? CK_TRUE : CK_FALSE, out.data(), &n), "C_GetSlotList");
  out.resize(n);
  return out;
}

CK_TOKEN_INFO Pkcs11Module::token_info(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  check_rv(fn_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
  return info;
}

CK_SESSION_HANDLE Pkcs11Module::open_session(CK_SLOT_ID slot, bool read_write) {
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  // PKCS#11 requires CKF_SERIAL_SESSION in every C_OpenSession call; without it the call fails.
  CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  check_rv(fn_->C_OpenSession(slot, flags, nullptr, nullptr, &h), "C_OpenSession");
  return h;
}

void Pkcs11Module::login(CK_SESSION_HANDLE session, const std::string& pin) {
  check_rv(fn_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                        pin.size()),
           "C_Login");
}

std::vector<CK_OBJECT_HANDLE> Pkcs11Module::find(CK_SESSION_HANDLE session, std::optional<CK_OBJECT_CLASS> object_class,
                                                 std::optional<std::vector<unsigned char>> id) {
  // The template stores a pointer to cls, so the value must live in a local until
  // C_FindObjectsInit has run. The fallback 0 is never passed on, as the class entry is left out
  // then.
  CK_OBJECT_CLASS cls = object_class.value_or(0);
  std::vector<CK_ATTRIBUTE> tmpl;
  if (object_class) tmpl.push_back({CKA_CLASS, &cls, sizeof cls});
  if (id) tmpl.push_back({CKA_ID, id->data(), id->size()});
  // An empty template matches every object the session can see.
  check_rv(fn_->C_FindObjectsInit(session, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), "C_FindObjectsInit");
  std::vector<CK_OBJECT_HANDLE> out;
  for (;;) {
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    // Handles arrive in groups of up to 16 until a call yields none: 20 objects take calls
    // returning 16, 4 and 0.
    CK_RV rv = fn_->C_FindObjects(session, batch, 16, &n);
    if (rv != CKR_OK) {
      // A session holds one active search at a time, so it is ended before throwing; otherwise the
      // next find on this session would fail.
      fn_->C_FindObjectsFinal(session);
      throw Pkcs11Error("C_FindObjects", rv);
    }
    if (n == 0) break;
    out.insert(out.end(), batch, batch + n);
  }
  check_rv(fn_->C_FindObjectsFinal(session), "C_FindObjectsFinal");
  return out;
}

std::vector<unsigned char> Pkcs11Module::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                   CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  check_rv(fn_->C_GetAttributeValue(session, object, &a, 1), "C_GetAttributeValue");
  std::vector<unsigned char> out(a.ulValueLen);
  a.pValue = out.data();
  // A zero-length attribute needs no second call, and out.data() may be null for it.
  if (!out.empty()) check_rv(fn_->C_GetAttributeValue(session, object, &a, 1), "C_GetAttributeValue");
  out.resize(a.ulValueLen);
  return out;
}

namespace {

// Output of a single-part operation: a length query, then the call itself.
template <class Call>
std::vector<unsigned char> two_call_output(Call call, const char* name) {
  // len goes in as the buffer's capacity and comes back as the bytes written. The length query may
  // report an upper bound, as decryption can with padding, so the vector is cut afterwards. The
  // query leaves the operation active, which is why one Init call covers both steps.
  CK_ULONG len = 0;
  check_rv(call(nullptr, &len), name);
  std::vector<unsigned char> out(len);
  check_rv(call(out.data(), &len), name);
  out.resize(len);
  return out;
}

}  // namespace

std::vector<unsigned char> Pkcs11Module::sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                              CK_MECHANISM_TYPE mechanism, const std::vector<unsigned char>& data) {
  CK_MECHANISM mech{mechanism, nullptr, 0};
  check_rv(fn_->C_SignInit(session, &mech, key), "C_SignInit");
  auto* in = const_cast<CK_BYTE_PTR>(data.data());
  return two_call_output([&](CK_BYTE_PTR out, CK_ULONG_PTR len) { return fn_->C_Sign(session, in, data.size(), out, len); },
                         "C_Sign");
}

std::vector<unsigned char> Pkcs11Module::decrypt_oaep_sha256(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                                             const std::vector<unsigned char>& data) {
  // The null source with length 0 stands for the empty OAEP label. The ciphertext must have been
  // made with the same hash and MGF, or decryption fails.
  CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM mech{CKM_RSA_PKCS_OAEP, &params, sizeof params};
  check_rv(fn_->C_DecryptInit(session, &mech, key), "C_DecryptInit");
  auto* in = const_cast<CK_BYTE_PTR>(data.data());
  return two_call_output(
      [&](CK_BYTE_PTR out, CK_ULONG_PTR len) { return fn_->C_Decrypt(session, in, data.size(), out, len); },
      "C_Decrypt");
}

}  // namespace quelvar::testsupport
