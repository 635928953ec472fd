// Running a program of the test with its own environment and collecting its
// output (POSIX).
#pragma once
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quelvar::test {

struct RunResult {
  int exit_code = -1;  // -1: killed after the time-out or did not start
  std::string output;  // standard output and standard error
};

class Process {
 public:
  // `env` replaces the whole environment.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& output_file);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Exit code, or nullopt when it is still running after `seconds`.
  std::optional<int> wait(double seconds);
  void kill_now();
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::string output_file_;
};

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      double timeout_seconds);

bool process_alive(pid_t pid);

}  // namespace quelvar::test
