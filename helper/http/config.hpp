// Configuration file and allowed browser origins of the helper.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvar::core {

inline constexpr int PORT = 5099;
inline constexpr const char* LISTEN_ADDRESS = "127.0.0.1";

// Folder of the executable when packaged, of the helper's main source file in
// development.
std::filesystem::path program_folder(bool packaged);

// "config.json" in the program folder, else in "../installer" beside it.
// Never fails: an unreadable or invalid file prints
// "[helper] No pude leer config.json: {error}" and gives an empty object.
nlohmann::json _load_helper_config(const std::filesystem::path& program_folder);

// The content of a config.json: one JSON object whose allowed_origins, when
// present and not null, is a list of texts. Throws std::exception otherwise.
nlohmann::json parse_helper_config(std::string_view text);

std::vector<std::string> default_allowed_origins();

// Environment value over the deployed value over configuration over
// defaults. `env` is the value of HELPER_ALLOWED_ORIGINS, `deployed` the
// administrator's AllowedOrigins setting (platform/deployed_settings.hpp);
// nullopt when unset. Both are comma-separated lists that replace the file's.
std::vector<std::string> compute_allowed_origins(const nlohmann::json& config, const std::optional<std::string>& env,
                                                 const std::optional<std::string>& deployed = std::nullopt);

// The list of this process, set once at start.
const std::vector<std::string>& ALLOWED_ORIGINS();
void set_allowed_origins(std::vector<std::string> origins);
bool is_allowed_origin(const std::string& origin);

}  // namespace quelvar::core
