// Configuration file and allowed browser origins of the helper.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings_layers.hpp"

namespace quelvar::http {

inline constexpr int PORT = 5099;
inline constexpr const char* LISTEN_ADDRESS = "127.0.0.1";

// Folder of the executable when packaged, of the helper's main source file in
// development.
std::filesystem::path program_folder(bool packaged);

// "config.json" in the program folder, else in "../installer" beside it.
// Never fails: an unreadable or invalid file gives an empty object and the
// line "[helper] No pude leer config.json: {error}", printed at once, or
// added to `notes` when given (the log is not open yet while loading).
nlohmann::json _load_helper_config(const std::filesystem::path& program_folder,
                                   std::vector<std::string>* notes = nullptr);

// The content of a config.json: one JSON object whose allowed_origins, when
// present and not null, is a list of texts. Throws std::exception otherwise.
nlohmann::json parse_helper_config(std::string_view text);

std::vector<std::string> default_allowed_origins();

// The first usable of: the administrator's policy value, the environment
// value `env` (HELPER_ALLOWED_ORIGINS), the other deployed values (the
// user's, then the machine's: `deployed` in platform/deployed_settings.hpp
// order, the policy first), the file's allowed_origins, the defaults. Each
// layer's value is checked (common/settings_layers.hpp): a blank or unusable
// one counts as unset, an origin of the wrong shape is dropped; `notes`
// gets a line for each, without the "[helper] " prefix.
std::vector<std::string> compute_allowed_origins(const nlohmann::json& config, const std::optional<std::string>& env,
                                                 const std::vector<common::LayerValue>& deployed,
                                                 std::vector<std::string>& notes);

// The list of this process, set once at start.
const std::vector<std::string>& ALLOWED_ORIGINS();
void set_allowed_origins(std::vector<std::string> origins);
bool is_allowed_origin(const std::string& origin);

}  // namespace quelvar::http
