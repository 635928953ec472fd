// Plain log lines on standard output, flushed at once.
#pragma once

#include <cstdio>
#include <string>

namespace quelvar::common {

inline void log_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace quelvar::common
