// Request JSON: parse_request_json on its own (a value it accepts nests no
// deeper than the limit and is what the JSON reader makes of the text; what
// it refuses is broken JSON, a NUL byte included, or too deep), and the
// /sign-challenge body through the helper's application (no token module on
// the machine: the handler stops at "no token" and never logs in).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "helper/http/json_request.hpp"

namespace {

size_t depth_of(const nlohmann::json& v) {
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    fuzz::dispatch_and_check(fuzz::post("/sign-challenge", "application/json", text));
    return 0;
  }
  std::vector<char> held(text.begin(), text.end());
  const std::string_view view(held.data(), held.size());
  const bool within = quelvar::http::json_nests_within(view);
  const std::optional<nlohmann::json> parsed = quelvar::http::parse_request_json(view);
  // The JSON reader takes a NUL byte for the end of its input, so it is no
  // reference for such a text: JSON has no place for a NUL, and the text is
  // refused.
  const bool has_nul = view.find('\0') != std::string_view::npos;
  if (parsed) {
    if (has_nul) fuzz::finding("accepted a text with a NUL byte");
    if (!within) fuzz::finding("accepted a text that nests too deep");
    if (depth_of(*parsed) > quelvar::http::MAX_REQUEST_JSON_DEPTH) fuzz::finding("accepted a value nested too deep");
    const nlohmann::json direct = nlohmann::json::parse(view.begin(), view.end(), nullptr, false);
    if (direct.is_discarded() || direct != *parsed) fuzz::finding("not what the JSON reader makes of the text");
  } else if (within && !has_nul) {
    const nlohmann::json direct = nlohmann::json::parse(view.begin(), view.end(), nullptr, false);
    if (!direct.is_discarded()) fuzz::finding("refused valid JSON that nests within the limit");
  }
  return 0;
}
