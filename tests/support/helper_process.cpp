/*
 * Starts a child with posix_spawn and follows it until waitpid has collected its status. The
 * constructor prepares files, signals, arguments and environment; afterwards everything goes by
 * pid_ and exit_code_. reap() is the one place that sets exit_code_, and running(), wait_exit()
 * and kill() go through it, so a status is collected once and then remembered. Both waits poll
 * against a steady clock. No lock guards this state, so an object belongs to one thread at a time.
 */
#include "support/helper_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace quelvar::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// `extra` is taken by value so that defaults can be added to it; emplace leaves a value the caller
// gave untouched.
std::vector<std::string> merged_environment(std::map<std::string, std::string> extra) {
  // The tests' time-stamp services listen on loopback: the helper is let use
  // them unless a test says otherwise (an empty value switches it off).
  extra.emplace("HELPER_TSA_ALLOW_LOOPBACK", "1");
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that `extra` names are dropped here, so the child does not see the same
    // name twice with different values.
    if (!extra.count(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
#ifdef QUELVAR_REPLY_LOG_DIR
  // Every answer of the helpers the tests start is recorded, and checked
  // against the API description once the tests are done.
  if (!extra.count("HELPER_TEST_REPLY_LOG") && !std::getenv("HELPER_TEST_REPLY_LOG")) {
    out.push_back(std::string("HELPER_TEST_REPLY_LOG=") + QUELVAR_REPLY_LOG_DIR);
  }
#endif
  return out;
}

// The pointers lead into `items`, which must outlive the result and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit(3) gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool port_is_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

HelperProcess::HelperProcess(std::string executable, std::map<std::string, std::string> env,
                             std::string working_dir, std::vector<std::string> args)
    : output_path_(dir_.file("output.log")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order they were added: descriptor 1 must be open on the log before 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill() and
  // terminate() address the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked or ignored signal would be inherited through exec; with an empty mask and default
  // actions, SIGTERM reaches the child whatever the test runner has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_strings{executable};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = merged_environment(env);
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + executable + ": " + std::strerror(rc));
  }
}

HelperProcess::~HelperProcess() { kill(); }

// True once the exit code is known. Without `block`, waitpid returns 0 for a child that still
// runs, which ends in false; a signal that interrupts the call only repeats it.
bool HelperProcess::reap(bool block) {
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exit_code_ = decode_status(status);
    return true;
  }
  return false;
}

bool HelperProcess::running() { return pid_ > 0 && !reap(false); }

bool HelperProcess::wait_until_listening(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (port_is_open(port)) return true;
    // The port is tried before this check, so even a zero timeout makes one attempt.
    if (!running() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (reap(false)) return exit_code_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string HelperProcess::output() const {
  try {
    return read_file(output_path_);
  } catch (const std::exception&) {
    return {};
  }
}

void HelperProcess::kill() {
  // Once the child is reaped the system may give its pid to another process, so nothing is
  // signalled after that.
  if (pid_ <= 0 || exit_code_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left its group
  reap(true);
}

void HelperProcess::terminate() {
  if (pid_ <= 0 || exit_code_) return;
  ::kill(-pid_, SIGTERM);
}

}  // namespace quelvar::testsupport
