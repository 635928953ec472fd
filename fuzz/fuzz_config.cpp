// config.json, HELPER_ALLOWED_ORIGINS and the origin matching of the guards.
// Input: the environment value up to the first newline (absent when the
// input starts with "#"), the Origin a page sends up to the next newline,
// then the content of config.json. Checks: a configuration that reads is an
// object whose allowed_origins, if any, is a list of texts; the origin list
// follows the precedence environment, file, defaults; an origin is allowed
// exactly when it is one of the list (the Origin check, the CORS and
// private-network headers and the preflight all agree).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "helper/common/text.hpp"

namespace core = quelvar::core;

namespace {

std::string_view take_line(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

void check_origin(const std::vector<std::string>& list, const std::string& origin) {
  const bool listed = !origin.empty() && std::find(list.begin(), list.end(), origin) != list.end();
  if (core::is_allowed_origin(origin) != listed) fuzz::finding("is_allowed_origin disagrees with the list");
  // A header value that HTTP can carry: no NUL, CR or LF.
  if (origin.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return;

  core::RequestHead raw = fuzz::post("/sign-pdf", "", "").head;
  raw.headers.erase("Origin");
  if (!origin.empty()) raw.headers.emplace("Origin", origin);
  core::Response res;
  if (core::_origin_guard(raw, res) != (listed || origin.empty())) fuzz::finding("the Origin check disagrees");
  core::Response after;
  core::helper_security_headers(raw, after);
  if ((after.get_header_value("Access-Control-Allow-Origin") == origin && listed) != listed ||
      after.has_header("Access-Control-Allow-Origin") != listed)
    fuzz::finding("CORS headers for an origin the list does not hold, or none for one it holds");
  if (after.has_header("Access-Control-Allow-Private-Network") != listed)
    fuzz::finding("private-network header disagrees with the list");

  raw.method = "OPTIONS";
  raw.headers.emplace("Access-Control-Request-Method", "POST");
  core::Response pre;
  {
    core::Request req(raw, std::string());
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
    config = core::parse_helper_config(rest);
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

  const std::vector<std::string> list = core::compute_allowed_origins(config, env);
  const std::string trimmed_env = quelvar::common::trim(env.value_or(""));
  if (!trimmed_env.empty()) {
    size_t expected = 0;
    size_t start = 0;
    while (start <= trimmed_env.size()) {
      size_t comma = trimmed_env.find(',', start);
      if (comma == std::string::npos) comma = trimmed_env.size();
      if (!quelvar::common::trim(trimmed_env.substr(start, comma - start)).empty()) ++expected;
      start = comma + 1;
    }
    if (list.size() != expected) fuzz::finding("the environment's list has the wrong number of items");
    for (const auto& item : list)
      if (item.empty() || quelvar::common::trim(item) != item || item.find(',') != std::string::npos)
        fuzz::finding("an item of the environment's list is empty, untrimmed or holds a comma");
  } else {
    auto it = config.find("allowed_origins");
    const bool from_file = it != config.end() && it->is_array() && !it->empty();
    const std::vector<std::string> want = from_file ? it->get<std::vector<std::string>>() : core::default_allowed_origins();
    if (list != want) fuzz::finding("the list is neither the file's nor the defaults");
  }

  core::set_allowed_origins(list);
  check_origin(list, origin);
  if (!list.empty()) {
    std::string variant = list.front();
    check_origin(list, variant + "/");
    for (char& c : variant) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    check_origin(list, variant);
  }
  return 0;
}
