/*
 * Starts a child with a given argument list and environment, sends its output to a file and tracks
 * its end by polling. A child can be reaped only once, so the exit code is stored in code_ and
 * later waits and kills look there first. run_program ties the steps together: start, wait up to a
 * limit, kill if needed, then read the output file.
 */
#include "process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "test_support.hpp"

namespace quelvar::test {

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& output_file)
    : output_file_(output_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  // All strings are built before any pointer is taken, since growing the vector could move them.
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order: standard error must be duplicated after standard output points to
  // the file.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  if (pid_ > 0 && !code_) kill_now();
}

std::optional<int> Process::wait(double seconds) {
  if (code_ || pid_ <= 0) return code_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal death is reported the way shells do: SIGKILL (9) gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    // Checked after waitpid, so even a wait of 0 seconds notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::kill_now() {
  if (pid_ <= 0 || code_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  code_ = -1;
}

std::string Process::output() const { return read_file(output_file_).value_or(""); }

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      double timeout_seconds) {
  // Declared before the Process, so the folder outlives it.
  TempDir out_dir;
  std::string out_file = (out_dir.path() / "output.txt").string();
  Process p(argv, env, out_file);
  RunResult r;
  if (!p.started()) return r;
  auto code = p.wait(timeout_seconds);
  if (!code) p.kill_now();
  r.exit_code = code.value_or(-1);
  r.output = p.output();
  return r;
}

bool process_alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  // A zombie has ended; whether someone reaps it is not ours to judge here.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The program name stands in parentheses and may contain some itself, so the last one counts: in
  // "12 (a) b) Z" the state follows two characters after it.
  size_t close_paren = stat->rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat->size() || (*stat)[close_paren + 2] != 'Z';
}

}  // namespace quelvar::test
