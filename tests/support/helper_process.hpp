// A program under test (usually the helper binary) run as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelvar::testsupport {

// Starts `executable` at construction, in `working_dir` (empty: the current
// folder), with the current environment plus `env` (which overrides), stdin
// on /dev/null and stdout + stderr captured in a file. The child leads a
// process group of its own; kill() and the destructor end the whole group.
class HelperProcess {
 public:
  explicit HelperProcess(std::string executable, std::map<std::string, std::string> env = {},
                         std::string working_dir = {}, std::vector<std::string> args = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once 127.0.0.1:port accepts a connection; false when the time runs
  // out or the process ends first.
  bool wait_until_listening(int port = 5099, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Exit code once the process has ended within `timeout` (128 + signal
  // number when a signal ended it); nullopt while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  bool running();

  // Everything the process wrote to stdout and stderr so far.
  std::string output() const;

  // SIGKILL to the process group, then reaps the child. No-op once it ended.
  void kill();
  // SIGTERM to the process group (the child is reaped by wait_exit or kill).
  void terminate();

 private:
  bool reap(bool block);

  TempDir dir_;
  std::string output_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// True when something accepts a TCP connection on 127.0.0.1:port right now.
bool port_is_open(int port);

}  // namespace quelvar::testsupport
