// Finding the installed vendor module that really sees and reads the plugged
// token, with a 2-second cache for the frequent /status polling, and the light
// presence test. None of these functions fails towards its caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "helper/token/catalogue.hpp"

namespace quelvar::token {

struct DllChoice {
  std::optional<std::string> dll;
  std::optional<provider> prov;
  bool token_seen = false;  // a probe of this search saw a token through `dll`
};

// The discovery cache: read and replaced as a whole.
struct DllCache {
  std::optional<std::string> dll;
  std::optional<provider> prov;
  double ts = 0.0;
};

inline constexpr double DLL_CACHE_SECONDS = 2.0;

std::optional<std::string> find_dll();
bool _dll_has_token(const std::string& path);
bool _dll_can_read_certs(const std::string& path);
DllChoice find_dll_with_token(bool use_cache = true);
std::optional<provider> find_token_provider();
std::optional<bool> token_is_present();
// The same for a module already chosen: its slots are listed and opened as
// the inventory opens them.
std::optional<bool> token_is_present(const DllChoice& choice);
// The /status poll: the module that sees the token and whether one is there.
// While the cached choice is fresh and its token opens, that is one load of
// the module per poll; otherwise a full search, then the presence test.
std::pair<DllChoice, std::optional<bool>> find_dll_and_presence();

DllCache dll_cache_snapshot();
void clear_dll_cache();  // (nothing, nothing, 0.0)

bool file_exists(const std::string& path);

namespace testing {
// Replaces the wall clock used by discovery (tests only); nullptr restores it.
void set_clock(std::function<double()> clock);
}  // namespace testing

}  // namespace quelvar::token
