#include "platform/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

#if defined(QUELVAR_COVERAGE_BUILD)
extern "C" void __gcov_dump(void);
#endif

namespace quelvar::platform {

void immediate_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(QUELVAR_COVERAGE_BUILD)
  // What ran is written out at exit; _exit skips that, so it is written here.
  __gcov_dump();
#endif
  _exit(code);
}

}  // namespace quelvar::platform
