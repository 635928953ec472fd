#include "helper/http/config.hpp"

#include <fstream>
#include <sstream>

#include "build_settings.hpp"
#include "helper/common/log_line.hpp"
#include "platform/self_exe.hpp"
#include "platform/utf8_path.hpp"
#include "helper/common/text.hpp"

namespace quelvar::core {

namespace {
std::vector<std::string> g_allowed_origins;

// A file whose top level is not an object, or whose allowed_origins is not a
// list of texts, is treated like an unreadable one.
void validate(const nlohmann::json& cfg) {
  if (!cfg.is_object()) throw std::runtime_error("el contenido no es un objeto JSON");
  auto it = cfg.find("allowed_origins");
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
  auto cfg = nlohmann::json::parse(text.begin(), text.end());
  validate(cfg);
  return cfg;
}

nlohmann::json _load_helper_config(const std::filesystem::path& folder) {
  try {
    auto candidate = folder / "config.json";
    if (!std::filesystem::exists(candidate)) candidate = folder / ".." / "installer" / "config.json";
    if (!std::filesystem::exists(candidate)) return nlohmann::json::object();
    std::ifstream in(candidate, std::ios::binary);
    if (!in) throw std::runtime_error("no se puede abrir " + platform::utf8_path(candidate));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("error al leer " + platform::utf8_path(candidate));
    return parse_helper_config(ss.str());
  } catch (const std::exception& e) {
    log_line(std::string("[helper] No pude leer config.json: ") + e.what());
    return nlohmann::json::object();
  }
}

std::vector<std::string> default_allowed_origins() {
  return {"http://127.0.0.1:5050", "http://localhost:5050", build::ORIGIN_HOSTED,
          build::ORIGIN_APP,       build::ORIGIN_DOMAIN,    build::ORIGIN_WWW};
}

namespace {
// The origins of a comma-separated list, trimmed, empty items dropped.
std::vector<std::string> split_origins(const std::optional<std::string>& text) {
  std::vector<std::string> list;
  std::stringstream ss(common::trim(text.value_or("")));
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = common::trim(item);
    if (!item.empty()) list.push_back(item);
  }
  return list;
}
}  // namespace

std::vector<std::string> compute_allowed_origins(const nlohmann::json& config, const std::optional<std::string>& env,
                                                 const std::optional<std::string>& deployed) {
  // A value that is not blank replaces the lists below it, even when it
  // names no origin (then nothing is allowed).
  if (!common::trim(env.value_or("")).empty()) return split_origins(env);
  if (!common::trim(deployed.value_or("")).empty()) return split_origins(deployed);
  std::vector<std::string> list;
  if (config.is_object()) {
    auto it = config.find("allowed_origins");
    if (it != config.end() && it->is_array() && !it->empty())
      for (const auto& v : *it)
        if (v.is_string()) list.push_back(v.get<std::string>());
  }
  if (list.empty()) list = default_allowed_origins();
  return list;
}

const std::vector<std::string>& ALLOWED_ORIGINS() { return g_allowed_origins; }
void set_allowed_origins(std::vector<std::string> origins) { g_allowed_origins = std::move(origins); }

bool is_allowed_origin(const std::string& origin) {
  if (origin.empty()) return false;
  for (const auto& o : g_allowed_origins)
    if (o == origin) return true;
  return false;
}

}  // namespace quelvar::core
