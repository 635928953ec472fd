#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace quelvar::platform {

bool redirect_std_streams(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A log left readable by others (made by an older version, or by hand) is
  // made the owner's alone before a line goes into it; one that cannot be is
  // not used.
  struct stat st {};
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode)) ||
      ((st.st_mode & 07077) != 0 && fchmod(fd, S_IRUSR | S_IWUSR) != 0)) {
    close(fd);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  bool ok = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
  close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return ok;
}

}  // namespace quelvar::platform
