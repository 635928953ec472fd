// Child-process control used to run the helper binary in tests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/testsupport.hpp"

namespace ts = quelvar::testsupport;
using namespace std::chrono_literals;

namespace {

// Runs small child processes through HelperProcess and checks how it waits for a port, reports
// exit codes and output, and kills. Ports come from binding to port 0, so the kernel picks a free
// one, then reading it back and closing the socket for the child to use. Process state is read
// from /proc, independently of HelperProcess.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Alive and not a zombie.
bool process_alive(pid_t pid) {
  // The first fields are pid, (name) and state, split at blanks, so the name must contain none, as
  // in "(sleep)". A process that is gone has no file, and the read fails.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

}  // namespace

TEST(HelperProcess, WaitsForTheListenerAndKillsIt) {
  int port = free_port();
  ts::HelperProcess p(RIG_LISTENER, {{"RIG_GREETING", "hola"}}, {}, {std::to_string(port)});
  // The listener sleeps 200 ms before it binds, so the port is still closed here.
  EXPECT_FALSE(ts::port_is_open(port));
  ASSERT_TRUE(p.wait_until_listening(port, 5s)) << p.output();
  EXPECT_NE(p.output().find("listening (hola)"), std::string::npos) << p.output();
  EXPECT_FALSE(p.wait_exit(50ms).has_value());
  p.kill();
  // Death by signal is reported shell style: 128 + 9 = 137.
  EXPECT_EQ(p.wait_exit(1s), 128 + SIGKILL);
  EXPECT_FALSE(ts::port_is_open(port));
}

TEST(HelperProcess, ReportsExitCodeOutputAndWorkingFolder) {
  ts::TempDir cwd;
  ts::HelperProcess p("/bin/sh", {{"RIG_GREETING", "chau"}}, cwd.path(),
                      {"-c", "echo out $RIG_GREETING; echo err >&2; pwd; exit 7"});
  // The process ends without ever listening: no need to wait out the timeout.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_until_listening(free_port(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(p.wait_exit(5s), 7);
  // Both streams arrive in one text, in the order written.
  EXPECT_EQ(p.output(), "out chau\nerr\n" + cwd.path() + "\n");
}

TEST(HelperProcess, KillEndsTheWholeProcessGroup) {
  pid_t grandchild = 0;
  {
    ts::HelperProcess p("/bin/sh", {}, {}, {"-c", "sleep 300 & echo $!; wait"});
    // Polls for up to 2 seconds (200 times 10 ms) until the shell has printed the PID of its
    // background sleep.
    for (int i = 0; i < 200 && p.output().empty(); ++i) std::this_thread::sleep_for(10ms);
    grandchild = std::stoi(p.output());
    ASSERT_TRUE(process_alive(grandchild));
  }  // the destructor kills
  // The killed process may linger briefly as a zombie, which process_alive already treats as dead.
  for (int i = 0; i < 200 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(grandchild));
}
