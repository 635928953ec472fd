#include "helper/http/json_request.hpp"

#include "helper/common/json_budget.hpp"

namespace quelvar::http {

// The nesting is counted outside strings and the count stops once it passes
// `limit`; everything else the parser judges.
bool json_nests_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, whatever it is
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_request_json(std::string_view text, std::string* failure) {
  // Counted first: nothing is built for a text over either limit.
  const common::JsonBudget budget = common::json_budget(text, MAX_REQUEST_JSON_DEPTH);
  if (budget != common::JsonBudget::fits) {
    if (failure) *failure = common::json_budget_reason(budget, MAX_REQUEST_JSON_DEPTH);
    return std::nullopt;
  }
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) {
    if (failure) *failure = common::json_budget_reason(common::JsonBudget::malformed, MAX_REQUEST_JSON_DEPTH);
    return std::nullopt;
  }
  return value;
}

}  // namespace quelvar::http
