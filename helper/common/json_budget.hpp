// The size a JSON text would take once parsed, counted before anything of it
// is built: the values it holds and how deep its lists and objects nest.
// A value of a parsed document costs some tens of bytes whatever its text
// ("{}" is two bytes on the wire), so a wide text must be refused by its
// count, before the document is made.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvar::common {

// Values a JSON text from a request may hold (every number, text, list,
// object, true, false and null counts one; object keys do not). A list of
// 10 000 recipients, each an object with two texts, is 30 000; a document
// at the limit costs some 20 MiB once parsed.
inline constexpr std::size_t MAX_REQUEST_JSON_VALUES = 200000;

enum class JsonBudget { fits, malformed, too_deep, too_many_values };

namespace detail_json {
class Counter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Counter(std::size_t max_depth, std::size_t max_values) : max_depth_(max_depth), max_values_(max_values) {}
  JsonBudget verdict = JsonBudget::fits;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (verdict == JsonBudget::fits) verdict = JsonBudget::malformed;
    return false;
  }

 private:
  bool value() {
    if (++values_ <= max_values_) return true;
    verdict = JsonBudget::too_many_values;
    return false;
  }
  bool open() {
    if (!value()) return false;
    if (++depth_ <= max_depth_) return true;
    verdict = JsonBudget::too_deep;
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_, max_values_;
  std::size_t depth_ = 0, values_ = 0;
};
}  // namespace detail_json

// Reads the text once without building anything: whether it is JSON, and
// within both limits.
inline JsonBudget json_budget(std::string_view text, std::size_t max_depth,
                              std::size_t max_values = MAX_REQUEST_JSON_VALUES) {
  // The JSON reader takes a NUL byte for the end of its input and would let
  // whatever follows pass unread; JSON has no place for one, not even
  // inside a text.
  if (text.find('\0') != std::string_view::npos) return JsonBudget::malformed;
  detail_json::Counter counter(max_depth, max_values);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &counter);
  if (!ok && counter.verdict == JsonBudget::fits) return JsonBudget::malformed;
  return counter.verdict;
}

// The reason in words, for the log and the refusal ("" when it fits).
inline std::string json_budget_reason(JsonBudget b, std::size_t max_depth,
                                      std::size_t max_values = MAX_REQUEST_JSON_VALUES) {
  switch (b) {
    case JsonBudget::fits: return "";
    case JsonBudget::malformed: return "no es JSON válido";
    case JsonBudget::too_deep: return "anida más de " + std::to_string(max_depth) + " niveles de listas u objetos";
    case JsonBudget::too_many_values: return "tiene más de " + std::to_string(max_values) + " valores";
  }
  return "";
}

}  // namespace quelvar::common
