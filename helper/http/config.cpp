/*
 * Finds and checks config.json, then settles which web origins the helper accepts. The loaded
 * object goes to compute_allowed_origins with an optional environment text and the deployed
 * values, and the result takes effect only once it is passed to set_allowed_origins.
 * is_allowed_origin reads that process-wide list, which starts empty, so until it is set no origin
 * is accepted.
 */
#include "helper/http/config.hpp"

#include <fstream>
#include <sstream>

#include "build_settings.hpp"
#include "helper/common/log_line.hpp"
#include "platform/self_exe.hpp"
#include "platform/utf8_path.hpp"

namespace quelvar::http {

namespace {
std::vector<std::string> g_allowed_origins;

// A file whose top level is not an object, or whose allowed_origins is not a
// list of texts, is treated like an unreadable one.
void validate(const nlohmann::json& cfg) {
  if (!cfg.is_object()) throw std::runtime_error("el contenido no es un objeto JSON");
  auto it = cfg.find("allowed_origins");
  // A missing or null key is valid: this file then adds no layer of its own.
  if (it == cfg.end() || it->is_null()) return;
  if (!it->is_array()) throw std::runtime_error("allowed_origins no es una lista");
  for (const auto& v : *it)
    if (!v.is_string()) throw std::runtime_error("allowed_origins debe contener solo textos");
}
}  // namespace

std::filesystem::path program_folder(bool packaged) {
  if (packaged) return std::filesystem::u8path(platform::executable_path()).parent_path();
  return std::filesystem::u8path(build::HELPER_SOURCE_DIR);
}

nlohmann::json parse_helper_config(std::string_view text) {
  // FF FE and FE FF are the UTF-16 byte-order marks; testing them before parsing gives a message
  // that tells the user how to save the file instead of a bare syntax error.
  if (text.size() >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff')))
    throw std::runtime_error("está en UTF-16; debe guardarse como UTF-8");
  auto cfg = nlohmann::json::parse(text.begin(), text.end());
  validate(cfg);
  return cfg;
}

nlohmann::json _load_helper_config(const std::filesystem::path& folder, std::vector<std::string>* notes) {
  try {
    auto candidate = folder / "config.json";
    // Tried only when the first file does not exist; one that exists but is broken does not fall
    // through to the installer's copy.
    if (!std::filesystem::exists(candidate)) candidate = folder / ".." / "installer" / "config.json";
    if (!std::filesystem::exists(candidate)) return nlohmann::json::object();
    std::ifstream in(candidate, std::ios::binary);
    if (!in) throw std::runtime_error("no se puede abrir " + platform::utf8_path(candidate));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("error al leer " + platform::utf8_path(candidate));
    return parse_helper_config(ss.str());
  } catch (const std::exception& e) {
    // Parse, validation and file errors all end here, and the caller gets the same empty object as
    // when no file exists.
    const std::string line = std::string("[helper] No pude leer config.json: ") + e.what();
    if (notes) notes->push_back(line);
    else common::log_line(line);
    return nlohmann::json::object();
  }
}

std::vector<std::string> default_allowed_origins() {
  return {"http://127.0.0.1:5050", "http://localhost:5050", build::ORIGIN_HOSTED,
          build::ORIGIN_APP,       build::ORIGIN_DOMAIN,    build::ORIGIN_WWW};
}

std::vector<std::string> compute_allowed_origins(const nlohmann::json& config, const std::optional<std::string>& env,
                                                 const std::vector<common::LayerValue>& deployed,
                                                 std::vector<std::string>& notes) {
  using common::LayerValue;
  // Order is precedence: deployed policy, environment, other deployed values, then config.json.
  std::vector<LayerValue> layers;
  for (const auto& v : deployed)
    if (v.policy) layers.push_back(v);
  if (env) layers.push_back({"HELPER_ALLOWED_ORIGINS", false, LayerValue::Kind::Text, {*env}, 0, ""});
  for (const auto& v : deployed)
    if (!v.policy) layers.push_back(v);
  if (config.is_object()) {
    auto it = config.find("allowed_origins");
    // An empty array means the defaults, not "nothing allowed".
    if (it != config.end() && it->is_array() && !it->empty()) {
      LayerValue file{"config.json (allowed_origins)", false, LayerValue::Kind::List, {}, 0, ""};
      for (const auto& v : *it)
        if (v.is_string()) file.texts.push_back(v.get<std::string>());
      layers.push_back(std::move(file));
    }
  }
  std::vector<std::string> found;
  // The collected notes reach the caller on both paths, including when the built-in defaults are
  // returned.
  if (auto list = common::first_usable(layers, found, common::origins_of)) {
    for (auto& n : found) notes.push_back(std::move(n));
    return *list;
  }
  for (auto& n : found) notes.push_back(std::move(n));
  return default_allowed_origins();
}

const std::vector<std::string>& ALLOWED_ORIGINS() { return g_allowed_origins; }
void set_allowed_origins(std::vector<std::string> origins) { g_allowed_origins = std::move(origins); }

bool is_allowed_origin(const std::string& origin) {
  if (origin.empty()) return false;
  for (const auto& o : g_allowed_origins)
    if (o == origin) return true;
  return false;
}

}  // namespace quelvar::http
