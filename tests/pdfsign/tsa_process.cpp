/*
 * Runs the time-stamp service as a child process and learns its port from the first line it
 * prints. The constructor returns only after reading that line, so the URL and port are valid from
 * then on. Parent and child share the temporary directory: identity files are copied in before the
 * start, and the held and release files carry the two halves of the --hold exchange.
 */
#include "tsa_process.hpp"

#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace quelvar::pdftest {

TsaProcess::TsaProcess(const std::string& mode, const std::string& identity_dir) {
  if (!identity_dir.empty())
    for (const char* name : {"ca.pem", "tsa.pem", "tsa.key"})
      std::filesystem::copy_file(identity_dir + "/" + name, dir_.file(name));
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args = {QUELVAR_TEST_TSA_BIN, "--dir", dir_.path(), "--port", "0"};
  if (!mode.empty()) args.push_back(mode);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, QUELVAR_TEST_TSA_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end: otherwise a child that exits without printing would
  // leave fgets waiting for an end of file that cannot come.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start the test time-stamp service");
  }
  FILE* out = fdopen(fds[0], "r");
  char line[128] = {0};
  if (!out || !std::fgets(line, sizeof line, out) || std::sscanf(line, "port %d", &port_) != 1) {
    if (out) std::fclose(out);
    throw std::runtime_error("the test time-stamp service did not report its port");
  }
  std::fclose(out);
}

TsaProcess::~TsaProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool TsaProcess::holds_a_request() const { return access(dir_.file("held").c_str(), F_OK) == 0; }

void TsaProcess::release() const {
  if (FILE* f = std::fopen(dir_.file("release").c_str(), "w")) std::fclose(f);
}

int unused_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose, so the number has to be read back from the bound socket.
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(s);
  return port;
}

}  // namespace quelvar::pdftest
