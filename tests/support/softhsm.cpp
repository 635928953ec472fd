/*
 * Sets up a private SoftHSM2 store and fills it by running command-line tools. The constructor
 * writes a configuration file into a temporary folder and exports its path, which is how the tools
 * and the module find the same store. add_token must come first, since the import calls address a
 * token by its label. Keys go in through softhsm2-util and certificates through pkcs11-tool.
 */
#include "support/softhsm.hpp"

#include "support/command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quelvar::testsupport {
namespace {

constexpr const char* DEFAULT_MODULE = "/usr/lib/softhsm/libsofthsm2.so";

std::string make_conf(const TempDir& dir) {
  // SoftHSM2 expects the token directory to exist already; it is named in the configuration below.
  std::filesystem::create_directory(dir.file("tokens"));
  std::string conf = dir.file("softhsm2.conf");
  write_file(conf,
             "directories.tokendir = " + dir.file("tokens") +
                 "\n"
                 "objectstore.backend = file\n"
                 "log.level = ERROR\n"
                 "slots.removable = false\n");
  return conf;
}

}  // namespace

// Relies on the members being declared in the order dir_, conf_path_, env_: each is built from the
// one before. Destruction runs backwards, so the variable is restored before the folder is
// deleted.
SoftHsm::SoftHsm() : conf_path_(make_conf(dir_)), env_("SOFTHSM2_CONF", conf_path_) {}

SoftHsm::~SoftHsm() = default;

std::string SoftHsm::module_path() {
  const char* over = std::getenv("QUELVAR_SOFTHSM_MODULE");
  // An override that is set but empty counts as unset.
  return over && *over ? over : DEFAULT_MODULE;
}

bool SoftHsm::available() {
  return ::access(module_path().c_str(), R_OK) == 0 && !find_in_path("softhsm2-util").empty() &&
         !find_in_path("pkcs11-tool").empty();
}

unsigned long SoftHsm::add_token(const std::string& label, const std::string& pin, const std::string& so_pin) {
  std::string out = run_checked({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin,
                                 "--so-pin", so_pin},
                                "initialising SoftHSM2 token \"" + label + "\"");
  // "The token has been initialized and is reassigned to slot 123456789"
  const std::string marker = "reassigned to slot ";
  auto at = out.find(marker);
  if (at == std::string::npos) throw std::runtime_error("softhsm2-util did not name the new slot:\n" + out);
  // stoul stops at the first non-digit, so text after the number, such as a newline, does no harm.
  return std::stoul(out.substr(at + marker.size()));
}

void SoftHsm::import_key(const std::string& token_label, const std::string& pin, const IssuedCert& cert,
                         const std::string& id_hex, const std::string& label) {
  run_checked({"softhsm2-util", "--import", cert.key_pem_path, "--token", token_label, "--label", label, "--id",
               id_hex, "--pin", pin},
              "importing key \"" + label + "\" into \"" + token_label + "\"");
}

void SoftHsm::import_cert(const std::string& token_label, const std::string& pin, const IssuedCert& cert,
                          const std::string& id_hex, const std::string& label) {
  // Uses the module that module_path() names, so an override applies here as well.
  run_checked({"pkcs11-tool", "--module", module_path(), "--token-label", token_label, "--login", "--pin", pin,
               "--write-object", cert.cert_der_path, "--type", "cert", "--id", id_hex, "--label", label},
              "writing certificate \"" + label + "\" into \"" + token_label + "\"");
}

void SoftHsm::import(const std::string& token_label, const std::string& pin, const IssuedCert& cert,
                     const std::string& id_hex, const std::string& label, bool with_key) {
  // Key and certificate get the same id, which is what lets a client pair them.
  if (with_key) import_key(token_label, pin, cert, id_hex, label);
  import_cert(token_label, pin, cert, id_hex, label);
}

}  // namespace quelvar::testsupport
