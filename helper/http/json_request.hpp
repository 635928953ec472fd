// Reading the JSON a web page sends in a request body or form field.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelvar::http {

// Deepest nesting of arrays and objects a request may use. The system's own
// requests need a handful of levels; deeper input is refused before any of
// it is built, so a small body cannot make the helper build millions of
// nested values.
inline constexpr std::size_t MAX_REQUEST_JSON_DEPTH = 32;

// Whether the text's arrays and objects nest no deeper than `limit` (brackets
// inside strings are text). Cheap: nothing is built.
bool json_nests_within(std::string_view text, std::size_t limit = MAX_REQUEST_JSON_DEPTH);

// The parsed value, or nothing when the text is not valid JSON, nests deeper
// than MAX_REQUEST_JSON_DEPTH or holds more than MAX_REQUEST_JSON_VALUES
// values (common/json_budget.hpp); `failure`, when given, then receives the reason
// in words. An empty text is not valid JSON.
// Strings are taken over as they are: a caller that reads a secret from the
// result wipes it there.
std::optional<nlohmann::json> parse_request_json(std::string_view text, std::string* failure = nullptr);

}  // namespace quelvar::http
