// A thin PKCS#11 client for tests that talk to a module directly (SoftHSM2
// or the fake module), independent of the helper's own token layer.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelvar::testsupport {

// A failed PKCS#11 call; what() reads "C_Login: CKR_PIN_INCORRECT".
class Pkcs11Error : public std::runtime_error {
 public:
  Pkcs11Error(const std::string& call, CK_RV rv);
  CK_RV rv;
};

// Throws Pkcs11Error unless rv is CKR_OK.
void check_rv(CK_RV rv, const std::string& call);

// CKR name of a return value ("CKR_0x%08lX" for vendor values).
std::string ckr_name(CK_RV rv);

// Loads a module by path and keeps its function list. The destructor
// finalises it when initialize() succeeded, then unloads it.
class Pkcs11Module {
 public:
  explicit Pkcs11Module(const std::string& path);  // throws when it cannot load
  ~Pkcs11Module();
  Pkcs11Module(const Pkcs11Module&) = delete;
  Pkcs11Module& operator=(const Pkcs11Module&) = delete;

  CK_FUNCTION_LIST* operator->() const { return fn_; }
  CK_FUNCTION_LIST* functions() const { return fn_; }

  CK_RV initialize();  // C_Initialize with CKF_OS_LOCKING_OK
  CK_RV finalize();    // C_Finalize(NULL)

  // The calls below throw Pkcs11Error on failure.
  std::vector<CK_SLOT_ID> slots(bool token_present = true);
  CK_TOKEN_INFO token_info(CK_SLOT_ID slot);
  CK_SESSION_HANDLE open_session(CK_SLOT_ID slot, bool read_write = false);
  void login(CK_SESSION_HANDLE session, const std::string& pin);
  // Objects of a class (and CKA_ID, when given); every object for nullopt class.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::optional<CK_OBJECT_CLASS> object_class = {},
                                     std::optional<std::vector<unsigned char>> id = {});
  std::vector<unsigned char> attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
  // C_SignInit + C_Sign with a mechanism without parameter.
  std::vector<unsigned char> sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                  const std::vector<unsigned char>& data);
  // C_DecryptInit + C_Decrypt with RSA-OAEP, SHA-256 and MGF1-SHA-256, no label.
  std::vector<unsigned char> decrypt_oaep_sha256(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                                 const std::vector<unsigned char>& data);

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST* fn_ = nullptr;
  bool initialized_ = false;
};

// Text of a blank-padded CK_TOKEN_INFO field, trailing blanks removed.
std::string padded_text(const unsigned char* field, std::size_t size);

}  // namespace quelvar::testsupport
