/*
 * Holds the fake module's configuration as JSON in memory and publishes it to a file, while the
 * module reports back through a log with one event per line. Changes made through config() or
 * slot() reach the file only with write(), which set_config, add_cert and add_failure call
 * themselves. counters() and calls() parse the log anew each time, so they reflect what it holds
 * at that moment.
 */
#include "support/fake_module.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef QUELVAR_FAKE_PKCS11_PATH
#error "QUELVAR_FAKE_PKCS11_PATH must name the built fake module"
#endif

namespace quelvar::testsupport {

using nlohmann::json;

// Uses find rather than [] so that asking for an unseen event gives 0 without adding an entry.
int Counters::count(const std::string& event) const {
  auto it = events.find(event);
  return it == events.end() ? 0 : it->second;
}

// The members are built in the order of their declaration, and both paths need dir_ first. env_
// comes last, so it is destroyed before the folder its path lies in.
FakeModule::FakeModule(json config)
    : config_path_(dir_.file("fake-pkcs11.json")),
      counters_path_(dir_.file("counters.log")),
      config_(std::move(config)),
      env_("QUELVAR_FAKE_PKCS11_CONFIG", config_path_) {
  write();
}

FakeModule::~FakeModule() = default;

std::string FakeModule::module_path() { return QUELVAR_FAKE_PKCS11_PATH; }

json FakeModule::default_config() {
  return json{{"slots", json::array({json{{"id", 1}, {"label", "Fake Token"}, {"serial", "FAKE0001"}, {"pin", "123456"}}})}};
}

void FakeModule::write() {
  if (!config_.is_object()) throw std::invalid_argument("the fake module's configuration must be a JSON object");
  // Without a path of its own, a configuration gets the one last in use, so a plain set_config()
  // keeps the log where it was. A path it does set is adopted, so that counters() reads the same
  // file.
  if (!config_.contains("counters_path"))
    config_["counters_path"] = counters_path_;
  else
    counters_path_ = config_["counters_path"].get<std::string>();
  // Written beside and renamed, so a module loading concurrently never reads half a file.
  json out = config_;
  // The number goes into the copy only, which leaves config() as the test made it; the first file
  // written carries 1.
  out["generation"] = ++generation_;
  std::string tmp = config_path_ + ".tmp";
  write_file(tmp, out.dump(2));
  std::filesystem::rename(tmp, config_path_);
}

void FakeModule::set_config(json config) {
  config_ = std::move(config);
  write();
}

// An entry without an id counts as -1 and is passed over. The returned reference points into
// config_, so adding another slot or replacing the configuration can invalidate it.
json& FakeModule::slot(unsigned long slot_id) {
  json& slots = config_["slots"];
  if (!slots.is_array()) slots = json::array();
  for (json& s : slots)
    if (s.value("id", -1L) == static_cast<long>(slot_id)) return s;
  slots.push_back(json{{"id", slot_id}});
  return slots.back();
}

json FakeModule::cert_object(const IssuedCert& cert, const std::string& id_hex, const std::string& label) {
  return json{{"class", "certificate"}, {"id", id_hex}, {"label", label}, {"value_path", cert.cert_der_path}};
}

json FakeModule::key_object(const IssuedCert& cert, const std::string& id_hex, const std::string& label) {
  return json{{"class", "private_key"}, {"id", id_hex}, {"label", label}, {"key_path", cert.key_pem_path}};
}

void FakeModule::add_cert(unsigned long slot_id, const IssuedCert& cert, const std::string& id_hex,
                          const std::string& label, bool with_key) {
  // A missing "objects" starts as null, which push_back turns into an array.
  json& objects = slot(slot_id)["objects"];
  objects.push_back(cert_object(cert, id_hex, label));
  if (with_key) objects.push_back(key_object(cert, id_hex, label));
  write();
}

void FakeModule::add_failure(json rule) {
  config_["failures"].push_back(std::move(rule));
  write();
}

Counters FakeModule::counters() const {
  Counters c;
  std::ifstream in(counters_path_);
  std::string line;
  // Each whole line is a key: "refused C_Login" adds to that event and to refused, but not to
  // logins, which needs the exact line "login". A log that does not exist yet leaves all counts at
  // 0.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++c.events[line];
    if (line.rfind("refused ", 0) == 0) ++c.refused;
  }
  c.initialize = c.count("initialize");
  c.finalize = c.count("finalize");
  c.sessions_opened = c.count("session_open");
  c.sessions_closed = c.count("session_close");
  c.logins = c.count("login");
  c.logouts = c.count("logout");
  c.signs = c.count("sign");
  c.decrypts = c.count("decrypt");
  c.left_open = c.count("session_left_open");
  return c;
}

std::vector<std::string> FakeModule::calls() const {
  std::vector<std::string> out;
  std::ifstream in(counters_path_);
  std::string line;
  // "call C_OpenSession rw" is returned as "C_OpenSession rw"; lines of other kinds are skipped.
  while (std::getline(in, line))
    if (line.rfind("call ", 0) == 0) out.push_back(line.substr(5));
  return out;
}

void FakeModule::reset_counters() {
  // Passing ec keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove(counters_path_, ec);
}

}  // namespace quelvar::testsupport
