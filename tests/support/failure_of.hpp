// The text of what a call throws, for tests that compare failure messages.
#pragma once

#include <exception>
#include <string>

namespace quelvar::testsupport {

// The failure's what(), or "(no failure)" when the call returns.
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace quelvar::testsupport
