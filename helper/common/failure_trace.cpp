/*
 * Keeps, per thread, the stack of running steps and a copy of it taken when an exception leaves
 * one.
 */
#include "helper/common/failure_trace.hpp"

#include <vector>

#include "helper/common/error.hpp"

namespace quelvar::common {

namespace {
thread_local std::vector<const char*> running;
thread_local std::vector<const char*> failed_in;
}  // namespace

TraceStep::TraceStep(const char* name) : uncaught_(std::uncaught_exceptions()), depth_(running.size()) {
  // A step that starts means that any earlier failure was dealt with.
  failed_in.clear();
  running.push_back(name);
}

TraceStep::~TraceStep() {
  // A higher count than at construction means that an exception is unwinding this step. The
  // innermost step is destroyed first, so the empty check keeps its full chain from being
  // overwritten by the shorter ones of outer steps.
  if (std::uncaught_exceptions() > uncaught_ && failed_in.empty()) failed_in = running;
  running.resize(depth_);
}

void TraceStep::next(const char* name) {
  failed_in.clear();
  running.resize(depth_ + 1);
  running[depth_] = name;
}

std::string take_failure_trace(const std::exception& e) {
  std::string out = "Traceback (pasos en curso):\n";
  for (const char* step : failed_in) out += std::string("  en ") + step + "\n";
  failed_in.clear();
  return out + describe_failure(e);
}

}  // namespace quelvar::common
