// JSON null for an absent value, the value itself otherwise.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace quelvar::common {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace quelvar::common
