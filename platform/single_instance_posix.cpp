/*
 * Uses flock on a file in the user's private folder as the lock, with the open descriptor in
 * g_lock_fd as the only record of holding it. Release closes the descriptor and leaves the file in
 * place.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/user_dirs.hpp"

namespace quelvar::platform {

namespace {
std::atomic<int> g_lock_fd{-1};
}

bool single_instance_acquire(const std::string& name) {
  std::string dir = user_private_dir();
  if (dir.empty()) return true;  // no place for the lock: count as the first
  // "Global\app" gives "app"; without a backslash, npos + 1 wraps to 0 and the whole name is used.
  std::string base = name.substr(name.find_last_of('\\') + 1);
  std::string path = dir + "/" + base + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    bool held_elsewhere = errno == EWOULDBLOCK;
    close(fd);
    return !held_elsewhere;
  }
  int old = g_lock_fd.exchange(fd);
  if (old >= 0) close(old);
  return true;
}

void single_instance_release() {
  int fd = g_lock_fd.exchange(-1);
  if (fd >= 0) close(fd);  // closing the only descriptor drops the flock
}

}  // namespace quelvar::platform
