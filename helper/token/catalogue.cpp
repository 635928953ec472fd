/*
 * Builds the list of token providers and the flat list of their PKCS#11 library paths. On first
 * use catalogue() reads HELPER_PKCS11_MODULES, has build_supported_tokens() combine it with the
 * built-in table, and keeps the result in one static object. SUPPORTED_TOKENS() and PKCS11_DLLS()
 * return references into that object, so a later change to the environment has no effect.
 */
#include "helper/token/catalogue.hpp"

#include <cstdlib>
#include <memory>

#include "build_settings.hpp"
#include "helper/token/pkcs11.hpp"
#include "platform/dynlib.hpp"
#include "platform/environment.hpp"

namespace quelvar::token {

const char* const SAC_DOWNLOAD_URL = build::SAC_DOWNLOAD_URL;
const bool EPASS_ENABLED = build::EPASS_ENABLED;

bool operator==(const provider& a, const provider& b) {
  return a.id == b.id && a.name == b.name && a.driver_name == b.driver_name && a.dlls == b.dlls &&
         a.usb_ids == b.usb_ids && a.url == b.url;
}

void to_json(nlohmann::ordered_json& j, const provider& p) {
  j = nlohmann::ordered_json{{"id", p.id},           {"name", p.name},       {"driver_name", p.driver_name},
                             {"dlls", p.dlls},       {"usb_ids", p.usb_ids}, {"url", p.url}};
}

const std::vector<provider>& ALL_SUPPORTED_TOKENS() {
  static const std::vector<provider> all = {
      {"safenet",
       "SafeNet / Thales eToken",
       "SafeNet Authentication Client (SAC)",
#ifdef _WIN32
       {"C:\\Windows\\System32\\eTPKCS11.dll", "C:\\Windows\\System32\\eToken.dll",
        "C:\\Program Files\\SafeNet\\Authentication\\SAC\\x64\\eTPKCS11.dll",
        "C:\\Program Files (x86)\\SafeNet\\Authentication\\SAC\\x32\\eTPKCS11.dll",
        "C:\\Windows\\SysWOW64\\eTPKCS11.dll"},
#else
       {"/usr/lib/libeTPkcs11.so", "/usr/lib/libeToken.so"},
#endif
       {"0529"},
       SAC_DOWNLOAD_URL},
      {"epass2003",
       "Feitian ePass2003",
       "Driver Feitian ePass2003",
#ifdef _WIN32
       {"C:\\Windows\\System32\\eps2003csp11.dll", "C:\\Windows\\SysWOW64\\eps2003csp11.dll",
        "C:\\Windows\\System32\\opensc-pkcs11.dll",
        "C:\\Program Files\\OpenSC Project\\OpenSC\\pkcs11\\opensc-pkcs11.dll",
        "C:\\Program Files\\EnterSafe\\ePass2003\\eps2003csp11.dll"},
#else
       {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"},
#endif
       {"096E"},
       SAC_DOWNLOAD_URL},
  };
  return all;
}

bool is_configured_modules(const provider& p) { return p.id == CONFIGURED_MODULES_ID; }

// Modules from `extra_modules` come first, gathered into a single provider without USB ids or URL;
// the entries of `all` follow in their own order.
std::vector<provider> build_supported_tokens(const std::vector<provider>& all, bool epass_enabled,
                                             const std::string& extra_modules) {
  std::vector<provider> out;
  std::vector<std::string> extra;
  const char sep = platform::path_list_separator();
  size_t start = 0;
  while (start < extra_modules.size()) {
    size_t end = extra_modules.find(sep, start);
    if (end == std::string::npos) end = extra_modules.size();
    std::string item = extra_modules.substr(start, end - start);
    // Relative paths are dropped without a message: with ':' as separator, "/a.so:b.so" keeps
    // "/a.so" alone.
    if (is_absolute_path(item)) extra.push_back(item);
    start = end + 1;
  }
  if (!extra.empty())
    out.push_back({CONFIGURED_MODULES_ID, CONFIGURED_MODULES_NAME, CONFIGURED_MODULES_NAME, std::move(extra), {}, ""});
  // The id is matched as text, so it must stay equal to the one in the table above for the switch
  // to work.
  for (const auto& p : all)
    if (epass_enabled || p.id != "epass2003") out.push_back(p);
  return out;
}

namespace {
struct Catalogue {
  std::vector<provider> tokens;
  std::vector<std::string> dlls;
};

// Derives the paths from the providers in one place, so the two lists agree. Provider order is
// kept, and a path listed twice stays twice.
Catalogue make_catalogue(std::vector<provider> tokens) {
  Catalogue c;
  c.tokens = std::move(tokens);
  for (const auto& p : c.tokens) c.dlls.insert(c.dlls.end(), p.dlls.begin(), p.dlls.end());
  return c;
}

// Returns a mutable reference because set_supported_tokens() assigns through it.
Catalogue& catalogue() {
  static Catalogue c = [] {
    const auto env = platform::environment_variable("HELPER_PKCS11_MODULES");
    return make_catalogue(build_supported_tokens(ALL_SUPPORTED_TOKENS(), EPASS_ENABLED, env.value_or("")));
  }();
  return c;
}
}  // namespace

const std::vector<provider>& SUPPORTED_TOKENS() { return catalogue().tokens; }
const std::vector<std::string>& PKCS11_DLLS() { return catalogue().dlls; }

namespace testing {
// Replaces both lists together. References to the vectors stay valid and show the new content, but
// iterators and references to their old elements do not survive.
void set_supported_tokens(std::vector<provider> tokens) { catalogue() = make_catalogue(std::move(tokens)); }
}  // namespace testing

}  // namespace quelvar::token
