#include "helper/app/layers.hpp"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qpdf/QPDF.hh>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "build_settings.hpp"
#include "helper/common/text.hpp"
#include "helper/token/pkcs11.hpp"
#include "platform/dynlib.hpp"
#include "platform/environment.hpp"
#include "platform/self_exe.hpp"

namespace quelvar::app {

namespace {

bool listed(const std::string& csv, const std::string& name) {
  std::stringstream ss(csv);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (common::trim(std::string_view(item)) == name) return true;
  }
  return false;
}
}  // namespace

std::string impossible_module_path() {
  // Beneath the helper's own executable, a file: no folder can be there, so
  // the name cannot exist, and being absolute it is never searched for along
  // the library path (or, on Windows, the current folder and PATH).
  const std::string exe = platform::executable_path();
  if (exe.empty()) return {};
#ifdef _WIN32
  return exe + "\\quelvar-no-such-module.dll";
#else
  return exe + "/quelvar-no-such-module.so";
#endif
}

bool token_layer_check() {
  // The loader must answer for a missing file with an error, not a crash, and
  // the return-value table must be in place.
  if (token::ckr_name(CKR_PIN_INCORRECT) != "CKR_PIN_INCORRECT") return false;
  const std::string path = impossible_module_path();
  if (path.empty()) return true;  // nothing to try the loader on without loading by name
  std::string why;
  auto lib = platform::dynlib_open(path, why);
  if (lib) {
    platform::dynlib_close(lib);
    return false;
  }
  return true;
}

bool crypto_layer_check() {
  bool ok = true;
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_PKEY_CTX* rsa = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  unsigned char probe[16];
  ok = gcm && sha && rsa && RAND_bytes(probe, sizeof probe) == 1;
  EVP_PKEY_CTX_free(rsa);
  EVP_MD_free(sha);
  EVP_CIPHER_free(gcm);
  return ok;
}

bool pdfsign_layer_check() {
  static const char kPdf[] =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
      "trailer<</Root 1 0 R/Size 3>>\n%%EOF\n";
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("probe", kPdf, sizeof kPdf - 1);
    if (!q.getRoot().isDictionary()) return false;
  } catch (...) {
    return false;
  }
  CMS_ContentInfo* cms = CMS_ContentInfo_new();
  bool ok = cms != nullptr;
  CMS_ContentInfo_free(cms);
  return ok;
}

Availability probe_layers() {
  std::string missing;
  if constexpr (build::TEST_HOOKS) {
    if (auto v = platform::environment_variable("HELPER_TEST_MISSING_LAYERS")) missing = *v;
  }
  return probe_layers(missing);
}

Availability probe_layers(const std::string& given) {
  const std::string missing_for_tests = build::TEST_HOOKS ? given : std::string();
  Availability a;
  a.pkcs11 = token_layer_check() && !listed(missing_for_tests, "pkcs11");
  a.crypto = crypto_layer_check() && !listed(missing_for_tests, "crypto");
  a.pdfsign = pdfsign_layer_check() && !listed(missing_for_tests, "pdfsign");
  return a;
}

}  // namespace quelvar::app
