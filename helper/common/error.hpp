// The one base of the helper's own failures. Each failure type names itself
// with kind(), so a failure reads the same in the log line and in a reply's
// "_debug" wherever it is caught, and carries the code it was raised with
// (reason(), common/reason.hpp), from which its reply's "reason" is made.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/common/reason.hpp"

namespace quelvar {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Error(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
  Error(Reason reason, const char* what) : std::runtime_error(what), reason_(reason) {}
  // The failure type's name, e.g. "ContainerError".
  virtual std::string_view kind() const noexcept = 0;
  // The code it was raised with; `unknown` when its raiser gave none.
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_ = Reason::unknown;
};

// The name of any failure: kind() of an Error; "MemoryError" (std::bad_alloc),
// "JSONError" (the JSON library's failures, known by their text), "LogicError" (std::logic_error)
// and "RuntimeError" for any other exception.
std::string failure_kind(const std::exception& e);

// "{kind}: {what}".
std::string describe_failure(const std::exception& e);

}  // namespace quelvar
