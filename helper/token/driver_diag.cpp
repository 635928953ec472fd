/*
 * Works out what to tell a user whose token driver is missing, by searching the system's USB
 * listing for vendor ids, and builds the answer as a JSON object. missing_driver_error tries its
 * cases in order: the switched-off family, one known token, several, none. The remaining functions
 * take such an object apart into a reason code, a sentence or the members to pass on. A failed
 * probe counts as no token seen and so leads to the general answer.
 */
#include "helper/token/driver_diag.hpp"

#include <mutex>

#include "platform/usb_vendor_ids.hpp"

namespace quelvar::token {

using nlohmann::ordered_json;

namespace {

// Guards g_probe, the only state changed here.
std::mutex g_probe_lock;
std::function<std::optional<std::string>()> g_probe;

// The probe's output in upper case; nothing on any failure.
std::optional<std::string> probe_text() {
  std::function<std::optional<std::string>()> probe;
  {
    // Only the copy is made under the lock; the probe runs after it is released, so a slow one
    // does not block set_usb_probe.
    std::lock_guard<std::mutex> lock(g_probe_lock);
    probe = g_probe;
  }
  try {
    // The text keeps the case the probe gave it; the searches below raise it themselves.
    return probe ? probe() : platform::usb_devices_text();
  } catch (...) {
    return std::nullopt;
  }
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The families whose driver the user can install (the configured modules'
// entry has none to offer).
ordered_json options_of(const std::vector<provider>& providers) {
  ordered_json options = ordered_json::array();
  for (const auto& p : providers)
    if (!is_configured_modules(p)) options.push_back({{"name", p.name}, {"url", p.url}});
  return options;
}

}  // namespace

bool usb_text_has_vendor(const std::string& probe_text, const std::string& id) {
  // Both sides are raised, so id "096e" is found in "vid_096e". The prefix keeps the same digits
  // elsewhere, as in a product id, from matching.
  return upper(probe_text).find("VID_" + upper(id)) != std::string::npos;
}

std::vector<provider> providers_in_usb_text(const std::string& probe_text, const std::vector<provider>& tokens) {
  const std::string text = upper(probe_text);
  std::vector<provider> found;
  for (const auto& p : tokens) {
    for (const auto& id : p.usb_ids) {
      if (text.find("VID_" + upper(id)) != std::string::npos) {
        found.push_back(p);
        // One matching id is enough; going on would list a family with two plugged ids twice.
        break;
      }
    }
  }
  return found;
}

std::vector<provider> detect_usb_tokens() {
  try {
    auto text = probe_text();
    if (!text) return {};
    return providers_in_usb_text(*text, SUPPORTED_TOKENS());
  } catch (...) {
    return {};
  }
}

bool _epass_plugged_but_disabled() {
  // When enabled, the family is an ordinary catalogue entry and needs no special answer.
  if (EPASS_ENABLED) return false;
  try {
    auto text = probe_text();
    return text && usb_text_has_vendor(*text, EPASS_USB_ID);
  } catch (...) {
    return false;
  }
}

Reason missing_driver_reason(const ordered_json& failure) {
  const auto it = failure.find("error_code");
  // An object without "error_code" also counts as driver_not_found.
  return it != failure.end() && *it == "TOKEN_NOT_SUPPORTED" ? Reason::token_not_supported : Reason::driver_not_found;
}

ordered_json missing_driver_error() {
  // Asked first because the catalogue in use omits the switched-off family, so detect_usb_tokens
  // would not report it. This answer therefore wins even when another known token is plugged in as
  // well.
  if (_epass_plugged_but_disabled()) {
    return {
        {"ok", false},
        {"error", "Este tipo de token no está disponible por el momento."},
        {"error_code", "TOKEN_NOT_SUPPORTED"},
        {"help_message",
         "El token que conectó (Feitian ePass2003) no está habilitado en esta versión de Quelvar. Por el momento, el "
         "sistema funciona con tokens SafeNet / Thales eToken. Si necesita usar este token, comuníquese con soporte."},
        {"download_url", nullptr},
    };
  }
  const std::vector<provider> detected = detect_usb_tokens();
  // With exactly one family the answer can name its driver and address directly; otherwise the
  // user gets a list to choose from.
  if (detected.size() == 1) {
    const provider& p = detected.front();
    return {
        {"ok", false},
        {"error", "Se detectó un token " + p.name + " pero falta su driver"},
        {"error_code", "DRIVER_NOT_FOUND"},
        {"token_detected", p.name},
        {"help_message", "Detectamos su token " + p.name + ", pero falta instalar su driver (" + p.driver_name +
                             "). Es el software oficial que comunica el token con la PC. Descárguelo y siga las "
                             "instrucciones:"},
        {"download_url", p.url},
    };
  }
  if (detected.size() > 1) {
    return {
        {"ok", false},
        {"error", "Se detectaron varios tokens pero falta el driver del que desea usar"},
        {"error_code", "DRIVER_NOT_FOUND"},
        {"help_message", "Detectamos varios tokens conectados. Instale el driver del que va a usar:"},
        {"options", options_of(detected)},
    };
  }
  // Nothing was recognised, or the probe failed: offer every installable family.
  return {
      {"ok", false},
      {"error", "No se encontró el driver de ningún token compatible"},
      {"error_code", "DRIVER_NOT_FOUND"},
      {"help_message",
       "Para usar Quelvar necesita el driver de su token instalado. Quelvar es compatible con estos tokens; instale "
       "el driver del suyo:"},
      {"options", options_of(SUPPORTED_TOKENS())},
  };
}

std::string missing_driver_sentence(const ordered_json& missing) {
  std::string help = missing.value("help_message", std::string());
  auto url = missing.find("download_url");
  // The switched-off family's address is null, so the type is tested before the string is read.
  if (url != missing.end() && url->is_string() && !url->get_ref<const std::string&>().empty())
    return help + " " + url->get<std::string>();
  while (!help.empty() && (help.back() == ' ' || help.back() == ':')) help.pop_back();
  // A help text ending in "suyo:" has lost its colon by now and becomes "suyo."; one already
  // ending in a full stop gets no second.
  if (!help.empty() && help.back() != '.') help += '.';
  return help;
}

ordered_json missing_driver_details(const ordered_json& missing) {
  ordered_json out = ordered_json::object();
  // "ok" and "error" are left out because callers merge this result into a reply that has its own.
  // A null download_url is still copied as null.
  for (const char* key : {"error_code", "help_message", "download_url", "token_detected", "options"}) {
    auto it = missing.find(key);
    if (it != missing.end()) out[key] = *it;
  }
  return out;
}

namespace testing {
void set_usb_probe(std::function<std::optional<std::string>()> probe) {
  std::lock_guard<std::mutex> lock(g_probe_lock);
  g_probe = std::move(probe);
}
}  // namespace testing

}  // namespace quelvar::token
