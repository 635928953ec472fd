/*
 * Finds a folder that only this user can write, and reads or replaces small files.
 * user_private_dir returns a folder only after is_private_dir has checked its type, owner and
 * mode, even one it has just made. The file functions check the opened descriptor and not the
 * path, so what was checked is what gets read or written.
 */
#include "platform/user_dirs.hpp"

#include "platform/self_exe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quelvar::platform {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A folder we own, that is no link, and that nobody else can write.
bool is_private_dir(const std::string& path) {
  struct stat st {};
  // stat would report the target of a link; lstat reports the link itself, which then fails the
  // folder test.
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// mkdir -p with mode 0700 for the folders it makes.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  // "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4; starting at 1 skips the root.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::string user_private_dir() {
  std::string runtime = env_or_empty("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime.front() == '/' && is_private_dir(runtime)) return runtime;

  std::string cache = env_or_empty("XDG_CACHE_HOME");
  if (cache.empty() || cache.front() != '/') {
    std::string home = home_folder();
    if (home.empty()) return {};
    cache = home + "/.cache";
  }
  std::string dir = cache + "/quelvar";
  if (!make_dirs(dir) || !is_private_dir(dir)) return {};
  return dir;
}

std::optional<std::string> read_private_file(const std::string& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO without a writer; the regular-file test then
  // rejects it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after appending, so a longer file comes back cut, at 1 MiB plus at most one buffer,
    // and not as a failure.
    if (out.size() > (1u << 20)) break;  // these files hold a few bytes
  }
  close(fd);
  return out;
}

bool write_private_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

}  // namespace quelvar::platform
