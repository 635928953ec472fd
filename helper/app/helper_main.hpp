// The helper's start sequence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helper/app/endpoints.hpp"
#include "helper/http/http_app.hpp"
#include "helper/app/layers.hpp"

namespace quelvar::app {

// The start banner, one text per line.
std::vector<std::string> banner_lines(const std::vector<std::string>& origins, const Availability& flags,
                                      const std::optional<std::string>& dll);

bool _already_running();

// The class of the helper's hidden window: closing it (the installer, the
// launcher's --quit, Windows' Restart Manager) ends the helper as /shutdown
// does.
inline constexpr const char* HELPER_WINDOW_CLASS = "QuelvarHelperWindow";

// Loads configuration, origins, catalogue and layer flags, then serves.
// Returns the process exit code.
int helper_main(bool packaged);

}  // namespace quelvar::app
