/*
 * Flushes stdout and stderr by hand, because _exit skips stdio's own flushing.
 */
#include "platform/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace quelvar::platform {

void immediate_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace quelvar::platform
