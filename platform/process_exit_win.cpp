/*
 * Flushes stdio, then terminates the process; the endless sleep keeps the noreturn promise should
 * TerminateProcess return.
 */
#include "platform/process_exit.hpp"

#include <windows.h>

#include <cstdio>

namespace quelvar::platform {

void immediate_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);
}

}  // namespace quelvar::platform
