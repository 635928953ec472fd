// Where a failure arose. Each step of a request's road names itself with a
// TraceStep; when a failure leaves a step, the chain of steps that were
// running is kept for the log's diagnostic trace. A step that goes through
// stages one after another names the current one with next().
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace quelvar::common {

class TraceStep {
 public:
  // `name` must outlive the step (a literal).
  explicit TraceStep(const char* name);
  ~TraceStep();
  TraceStep(const TraceStep&) = delete;
  TraceStep& operator=(const TraceStep&) = delete;

  // From now on this step is named `name`.
  void next(const char* name);

 private:
  int uncaught_;
  std::size_t depth_;
};

// The trace of the last failure that left a step on this thread, one
// "  en {step}" line per step (outermost first) and a last line
// "{kind}: {text}"; then forgotten. Without a recorded chain it holds the
// last line only.
std::string take_failure_trace(const std::exception& e);

}  // namespace quelvar::common
