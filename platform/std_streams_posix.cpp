#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace quelvar::platform {

bool redirect_std_streams(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  bool ok = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
  close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return ok;
}

}  // namespace quelvar::platform
