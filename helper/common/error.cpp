#include "helper/common/error.hpp"

#include <new>

namespace quelvar {

std::string failure_kind(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return std::string(own->kind());
  // Failures of the standard library and of the JSON library, which cannot
  // name themselves; the JSON library's texts all begin "[json.exception.".
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (std::string_view(e.what()).starts_with("[json.exception.")) return "JSONError";
  if (dynamic_cast<const std::logic_error*>(&e)) return "LogicError";
  return "RuntimeError";
}

std::string describe_failure(const std::exception& e) { return failure_kind(e) + ": " + e.what(); }

}  // namespace quelvar
