// Running a program to completion with its output captured.
#pragma once

#include <string>
#include <vector>

namespace quelvar::testsupport {

struct CommandResult {
  int exit_code = -1;  // 128 + signal number when the program was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) with the given arguments and the current
// environment, without a shell. Throws std::runtime_error when it cannot start.
CommandResult run_command(const std::vector<std::string>& argv);

// Like run_command, but throws std::runtime_error carrying `what` and the
// program's output when the exit code is not 0. The arguments are left out of
// the message (they may hold PINs).
std::string run_checked(const std::vector<std::string>& argv, const std::string& what);

// Full path of an executable found in PATH, or empty.
std::string find_in_path(const std::string& name);

}  // namespace quelvar::testsupport
