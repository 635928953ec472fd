/*
 * Starts a program through two forks, so that it is no child of ours, and still learns whether
 * exec worked. The path and arguments are prepared first; the intermediate child opens a new
 * session, forks the grandchild and ends. A failing step writes an ExecFailure into a pipe that
 * closes itself on a successful exec, so the caller reads either a full record or end of file.
 */
#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quelvar::platform {

namespace {

// What the grandchild reports through the pipe when it cannot exec.
struct ExecFailure {
  int stage;  // 0 setsid/fork, 1 chdir, 2 exec
  int err;
};

std::string find_on_path(const std::string& name) {
  // A name with a slash is a path already and is not searched for.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // An empty PATH element means the current folder: "/bin:" tries "/bin" and then ".".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

void close_from(int first, int keep) {
#ifdef __linux__
  // Closes the descriptors on both sides of `keep`: with first 3 and keep 5 that is 3 to 4, then 6
  // upwards.
  if (keep > first) close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
  close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
#else
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd)
    if (fd != keep) close(fd);
#endif
}

[[noreturn]] void report_and_exit(int pipe_fd, int stage) {
  // errno is taken before write() can change it. _exit skips the exit handlers and stdio buffers
  // copied from the parent.
  ExecFailure f{stage, errno};
  ssize_t ignored = write(pipe_fd, &f, sizeof f);
  (void)ignored;
  _exit(127);
}

}  // namespace

bool start_detached(const std::vector<std::string>& argv, const std::string& workdir, bool search_path,
                    std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program given";
    return false;
  }
  std::string program = search_path ? find_on_path(argv[0]) : argv[0];
  if (program.empty()) {
    error = argv[0] + ": not found on PATH";
    return false;
  }
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    error = std::string("/dev/null: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }

  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    close(devnull);
    return false;
  }
  if (pid == 0) {
    // Intermediate child: new session, then hand the program to a grandchild
    // and end, so init adopts it and reaps it.
    if (setsid() < 0) report_and_exit(fds[1], 0);
    pid_t grandchild = fork();
    if (grandchild < 0) report_and_exit(fds[1], 0);
    if (grandchild > 0) _exit(0);

    // Blocked and ignored signals survive exec, so the program would otherwise start with our
    // settings.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) report_and_exit(fds[1], 1);
    // The copies made by dup2 lack the close-on-exec flag and so stay open in the program.
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    close_from(3, fds[1]);  // the report pipe closes itself on exec
    execv(program.c_str(), args.data());
    report_and_exit(fds[1], 2);
  }

  // Our copy of the write end must go, or the read below would never see end of file.
  close(fds[1]);
  close(devnull);
  int status = 0;
  // Reaps the intermediate child, which ends as soon as it has forked; the program itself is not
  // waited for.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ExecFailure f{};
  ssize_t n;
  do {
    n = read(fds[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  // A full record means a step failed. A missing folder "/x" gives "chdir /x: " and the system's
  // reason.
  if (n == static_cast<ssize_t>(sizeof f)) {
    static const char* const STAGES[] = {"setsid/fork", "chdir", "exec"};
    std::string where = f.stage == 1 ? workdir : program;
    error = std::string(STAGES[f.stage < 0 || f.stage > 2 ? 2 : f.stage]) + " " + where + ": " + std::strerror(f.err);
    return false;
  }
  return true;
}

}  // namespace quelvar::platform
