// Request JSON: valid input as the parser reads it, malformed or too deeply
// nested input refused before anything is built.
#include <gtest/gtest.h>

#include <string>

#include "helper/http/json_request.hpp"

using quelvar::core::MAX_REQUEST_JSON_DEPTH;
using quelvar::core::parse_request_json;

namespace {
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}
}  // namespace

TEST(RequestJson, DepthLimitAndMalformedInput) {
  const std::string deep_in_string = "{\"nonce\": \"" + std::string(1000, '[') + "\", \"pin\": \"1\"}";
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {R"({"nonce": "abc", "pin": "123456"})", true},
      {"null", true},
      {nested(MAX_REQUEST_JSON_DEPTH), true},
      {nested(MAX_REQUEST_JSON_DEPTH + 1), false},
      {nested(MAX_REQUEST_JSON_DEPTH + 1, "{\"a\":", "}"), false},
      {"{\"a\":" + nested(MAX_REQUEST_JSON_DEPTH) + "}", false},
      // brackets inside strings, escaped quotes included, are text
      {deep_in_string, true},
      {R"({"a": "\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\\"})", true},
      {"", false},
      {"nonce=abc", false},
      {R"({"a": 1)", false},
      {"]]]]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_json(c.text).has_value(), c.parses) << c.text.substr(0, 80);
  EXPECT_EQ(parse_request_json(deep_in_string)->at("nonce").get<std::string>(), std::string(1000, '['));
}

TEST(RequestJson, MillionsOfLevelsAreRefusedAtOnce) {
  // A 20 MB body of nothing but nesting: refused without building it.
  EXPECT_FALSE(parse_request_json(nested(10'000'000)).has_value());
  EXPECT_FALSE(parse_request_json(std::string(20'000'000, '[')).has_value());
}
