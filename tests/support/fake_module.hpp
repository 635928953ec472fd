// The fake PKCS#11 module (tools/fake_pkcs11) seen from a test: its
// configuration file and its event counters.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quelvar::testsupport {

// Counts read from the module's event log. Initialisations and sessions
// count what really happened (sessions closed by C_CloseAllSessions and
// C_Finalize included); logins count C_Login calls on a valid session
// whatever their outcome (wrong PIN, locked token); signs and decrypts count
// the operations carried out with a key, not length queries. `refused`
// counts the calls a failure rule answered (events "refused C_Xxx", see
// count()); those count under no other event. `left_open` counts the
// sessions that C_Finalize closed because the application had not.
struct Counters {
  int initialize = 0;
  int finalize = 0;
  int sessions_opened = 0;
  int sessions_closed = 0;
  int logins = 0;
  int logouts = 0;
  int signs = 0;
  int decrypts = 0;
  int refused = 0;
  int left_open = 0;
  std::map<std::string, int> events;  // every event line with its count

  int count(const std::string& event) const;
  int open_sessions() const { return sessions_opened - sessions_closed; }
};

// Writes a configuration for the fake module into a temporary file and
// points QUELVAR_FAKE_PKCS11_CONFIG at it for the object's lifetime (restored
// afterwards; children started meanwhile inherit it). The module rereads the
// file at every C_Initialize, so write() changes what the next load sees.
// Failure-rule counts and pulled tokens last across loads until the next
// write(), which starts them afresh. "counters_path" is filled in unless the
// configuration sets it.
//
// The configuration format is described in tools/fake_pkcs11/fake_config.hpp.
// Without an argument the module has one token in slot 1, label "Fake Token",
// serial "FAKE0001", PIN "123456", and no objects.
class FakeModule {
 public:
  explicit FakeModule(nlohmann::json config = default_config());
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  // The built module file.
  static std::string module_path();
  static nlohmann::json default_config();

  const std::string& config_path() const { return config_path_; }
  const std::string& counters_path() const { return counters_path_; }
  const std::string& dir() const { return dir_.path(); }

  // The configuration; call write() after changing it.
  nlohmann::json& config() { return config_; }
  void write();
  void set_config(nlohmann::json config);

  // The slot object of `slot_id` inside config(); made (with defaults) when missing.
  nlohmann::json& slot(unsigned long slot_id);

  // Adds the certificate and, with `with_key`, its private key to a slot,
  // both with CKA_ID `id_hex` and CKA_LABEL `label`, and writes the file.
  void add_cert(unsigned long slot_id, const IssuedCert& cert, const std::string& id_hex, const std::string& label,
                bool with_key = true);
  // Appends a failure rule ({"fn", "rv", "after", "slot", "times", "pull_token"}) and writes the file.
  void add_failure(nlohmann::json rule);

  static nlohmann::json cert_object(const IssuedCert& cert, const std::string& id_hex, const std::string& label);
  static nlohmann::json key_object(const IssuedCert& cert, const std::string& id_hex, const std::string& label);

  Counters counters() const;
  // With "trace_calls" in the configuration: the PKCS#11 calls the module
  // served since the last reset_counters(), in order, each with what the
  // module adds about it ("C_Initialize", "C_OpenSession rw",
  // "C_GetAttributeValue CKA_VALUE", ...).
  std::vector<std::string> calls() const;
  void reset_counters();

 private:
  TempDir dir_;
  std::string config_path_;
  std::string counters_path_;
  nlohmann::json config_;
  unsigned long generation_ = 0;  // makes every write a change the module notices
  ScopedEnv env_;
};

}  // namespace quelvar::testsupport
