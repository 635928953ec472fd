// config.json, HELPER_ALLOWED_ORIGINS and the origin matching of the guards.
// Input: the environment value up to the first newline (absent when the
// input starts with "#"), the Origin a page sends up to the next newline,
// then the content of config.json. Checks: a configuration that reads is an
// object whose allowed_origins, if any, is a list of texts; the origin list
// is the first usable layer of environment, file, defaults, and holds only
// origins of the right shape; an origin is allowed
// exactly when it is one of the list (the Origin check, the CORS and
// private-network headers and the preflight all agree).
#include <algorithm>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "helper/common/settings_layers.hpp"
#include "helper/common/text.hpp"

namespace http = quelvar::http;

namespace {

std::string_view take_line(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

void check_origin(const std::vector<std::string>& list, const std::string& origin) {
  const bool listed = !origin.empty() && std::find(list.begin(), list.end(), origin) != list.end();
  if (http::is_allowed_origin(origin) != listed) fuzz::finding("is_allowed_origin disagrees with the list");
  // A header value that HTTP can carry: no NUL, CR or LF.
  if (origin.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return;

  http::RequestHead raw = fuzz::post("/sign-pdf", "", "").head;
  raw.headers.erase("Origin");
  if (!origin.empty()) raw.headers.emplace("Origin", origin);
  http::Response res;
  if (http::_origin_guard(raw, res) != (listed || origin.empty())) fuzz::finding("the Origin check disagrees");
  http::Response after;
  http::helper_security_headers(raw, after);
  if ((after.get_header_value("Access-Control-Allow-Origin") == origin && listed) != listed ||
      after.has_header("Access-Control-Allow-Origin") != listed)
    fuzz::finding("CORS headers for an origin the list does not hold, or none for one it holds");
  if (after.has_header("Access-Control-Allow-Private-Network") != listed)
    fuzz::finding("private-network header disagrees with the list");

  raw.method = "OPTIONS";
  raw.headers.emplace("Access-Control-Request-Method", "POST");
  http::Response pre;
  {
    http::Request req(raw, std::string());
    fuzz::helper_app().dispatch(req, pre);
  }
  if (pre.has_header("Access-Control-Allow-Origin") != listed) fuzz::finding("the preflight disagrees with the list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fuzz::helper_app();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> env;
  if (!rest.empty() && rest[0] == '#') take_line(rest);
  else env = std::string(take_line(rest));
  const std::string origin(take_line(rest));

  nlohmann::json config = nlohmann::json::object();
  try {
    config = http::parse_helper_config(rest);
    if (!config.is_object()) fuzz::finding("a configuration that is not an object");
    auto it = config.find("allowed_origins");
    if (it != config.end() && !it->is_null()) {
      if (!it->is_array()) fuzz::finding("allowed_origins that is not a list");
      for (const auto& v : *it)
        if (!v.is_string()) fuzz::finding("allowed_origins with an item that is not a text");
    }
  } catch (const std::exception&) {
    config = nlohmann::json::object();  // what _load_helper_config makes of it
  }

  std::vector<std::string> notes;
  const std::vector<std::string> list = http::compute_allowed_origins(config, env, {}, notes);
  // The items of a layer's value (split at "," and ";", trimmed, empties
  // dropped) that have an origin's shape; nullopt when the layer counts as
  // unset (blank, or items none of which is an origin).
  auto layer_items = [](const std::vector<std::string>& texts) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> items, good;
    bool blank = true;
    for (const auto& t : texts) {
      if (!quelvar::common::trim(t).empty()) blank = false;
      size_t start = 0;
      while (start <= t.size()) {
        size_t sep = t.find_first_of(",;", start);
        if (sep == std::string::npos) sep = t.size();
        const std::string item = quelvar::common::trim(t.substr(start, sep - start));
        if (!item.empty()) items.push_back(item);
        start = sep + 1;
      }
    }
    if (blank) return std::nullopt;
    for (const auto& item : items)
      if (quelvar::common::is_origin_shape(item)) good.push_back(item);
    if (!items.empty() && good.empty()) return std::nullopt;
    return good;
  };
  std::optional<std::vector<std::string>> want;
  if (env) want = layer_items({*env});
  if (!want) {
    auto it = config.find("allowed_origins");
    if (it != config.end() && it->is_array() && !it->empty()) want = layer_items(it->get<std::vector<std::string>>());
  }
  if (!want) want = http::default_allowed_origins();
  if (list != *want) fuzz::finding("the list is not the first usable layer's origins");
  for (const auto& item : list)
    if (!quelvar::common::is_origin_shape(item)) fuzz::finding("an origin of the wrong shape in the list");

  http::set_allowed_origins(list);
  check_origin(list, origin);
  if (!list.empty()) {
    std::string variant = list.front();
    check_origin(list, variant + "/");
    for (char& c : variant) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    check_origin(list, variant);
  }
  return 0;
}
