// Request JSON: valid input as the parser reads it, malformed or too deeply
// nested input refused before anything is built.
#include <gtest/gtest.h>

#include <string>

#include "helper/common/json_budget.hpp"
#include "helper/http/json_request.hpp"

using quelvar::http::MAX_REQUEST_JSON_DEPTH;
using quelvar::http::parse_request_json;
using namespace std::string_literals;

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
      // A NUL ends the JSON reader's input: what follows it would go unread
      // (and unchecked), so a text with one is no JSON at all.
      {"{\"pin\": \"1\"}\0{\"pin\": \"2\"}"s, false},
      {" 5.5\0"s + nested(MAX_REQUEST_JSON_DEPTH + 1), false},
      {"{\"a\": \"x\0y\"}"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_json(c.text).has_value(), c.parses) << c.text.substr(0, 80);
  EXPECT_EQ(parse_request_json(deep_in_string)->at("nonce").get<std::string>(), std::string(1000, '['));
}

TEST(RequestJson, MillionsOfLevelsAreRefusedAtOnce) {
  // A 20 MB body of nothing but nesting: refused without building it.
  EXPECT_FALSE(parse_request_json(nested(10'000'000)).has_value());
  EXPECT_FALSE(parse_request_json(std::string(20'000'000, '[')).has_value());
}

// Width has a budget too, counted before anything is built: a list of
// recipients far longer than any real one passes, a list of empty objects
// that would cost tens of bytes each once parsed is refused with the reason.
TEST(RequestJson, ValueBudgetRefusesWideInputWithItsReason) {
  using quelvar::common::MAX_REQUEST_JSON_VALUES;
  auto list_of = [](std::size_t n, const std::string& item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  const std::string recipient = R"({"cert_der_b64":"MIIB","common_name":"Ana"})";
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"10 000 recipients", list_of(10000, recipient), true},
      {"values at the budget", list_of(MAX_REQUEST_JSON_VALUES - 1, "0"), true},
      {"one value over", list_of(MAX_REQUEST_JSON_VALUES, "0"), false},
      {"a challenge with a million empty objects beside it",
       R"({"nonce":"n","pin":"1","x":)" + list_of(1000000, "{}") + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(parse_request_json(c.text, &why).has_value(), c.parses);
    EXPECT_EQ(why, c.parses ? "" : "tiene más de " + std::to_string(MAX_REQUEST_JSON_VALUES) + " valores");
  }
}
