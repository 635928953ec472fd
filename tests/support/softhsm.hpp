// SoftHSM2 tokens made per test in a folder of their own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quelvar::testsupport {

// Owns a temporary token folder and its softhsm2.conf, and points
// SOFTHSM2_CONF at it for its lifetime (restored afterwards; children started
// meanwhile inherit it). Tokens are made with softhsm2-util and objects
// written with softhsm2-util / pkcs11-tool. SoftHSM2 gives tokens large,
// unpredictable slot ids: take them from add_token, never assume 0. It also
// always lists one more slot holding an uninitialised token (present, empty
// label, CKF_TOKEN_INITIALIZED clear), so C_GetSlotList(tokenPresent) returns
// one slot more than the tokens added.
class SoftHsm {
 public:
  SoftHsm();
  ~SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  // The SoftHSM2 module (QUELVAR_SOFTHSM_MODULE overrides the Debian path).
  static std::string module_path();
  // True when the module and the provisioning tools are installed.
  static bool available();

  const std::string& conf_path() const { return conf_path_; }
  const std::string& dir() const { return dir_.path(); }

  // Initialises a new token in the first free slot; returns its slot id.
  unsigned long add_token(const std::string& label, const std::string& pin = "123456",
                          const std::string& so_pin = "12345678");

  // Writes the certificate and, with `with_key`, its private key (and public
  // key) into the token, both with CKA_ID `id_hex` and CKA_LABEL `label`.
  void import(const std::string& token_label, const std::string& pin, const IssuedCert& cert,
              const std::string& id_hex, const std::string& label, bool with_key = true);
  void import_cert(const std::string& token_label, const std::string& pin, const IssuedCert& cert,
                   const std::string& id_hex, const std::string& label);
  void import_key(const std::string& token_label, const std::string& pin, const IssuedCert& cert,
                  const std::string& id_hex, const std::string& label);

 private:
  TempDir dir_;
  std::string conf_path_;
  ScopedEnv env_;
};

}  // namespace quelvar::testsupport

// Skips the current test when SoftHSM2 or its tools are not installed.
#define SKIP_IF_NO_SOFTHSM()                                                                   \
  do {                                                                                         \
    if (!::quelvar::testsupport::SoftHsm::available())                                         \
      GTEST_SKIP() << "SoftHSM2 not installed (" << ::quelvar::testsupport::SoftHsm::module_path() \
                   << ", softhsm2-util, pkcs11-tool)";                                         \
  } while (0)
