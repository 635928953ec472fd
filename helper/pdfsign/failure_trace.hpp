// Where a failure of the signing road arose. Each step of the road names
// itself with a TraceStep; when a failure leaves a step, the chain of steps
// that were running is kept for the log's diagnostic trace.
#pragma once

#include <exception>
#include <string>

namespace quelvar::pdfsign {

class TraceStep {
 public:
  explicit TraceStep(const char* name);
  ~TraceStep();
  TraceStep(const TraceStep&) = delete;
  TraceStep& operator=(const TraceStep&) = delete;

 private:
  int uncaught_;
};

// The trace of the last failure that left a step on this thread, one
// "  en {step}" line per step (outermost first) and a last line
// "{kind}: {text}"; then forgotten. Without a recorded chain it holds the
// last line only.
std::string take_failure_trace(const std::exception& e);

}  // namespace quelvar::pdfsign
