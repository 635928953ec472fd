// Stand-in for the helper in tests of HelperProcess: prints a line, listens
// on 127.0.0.1:<port> and waits to be killed. "rig_listener exit <code>"
// prints and exits at once; a child inherits its process group.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "exit") == 0) {
    std::printf("leaving with %s\n", argv[2]);
    std::fprintf(stderr, "on stderr too\n");
    return std::atoi(argv[2]);
  }
  if (argc != 2) return 2;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  usleep(200 * 1000);  // not listening at once, like a real server starting up
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) return 3;
  std::printf("listening (%s)\n", std::getenv("RIG_GREETING") ? std::getenv("RIG_GREETING") : "");
  std::fflush(stdout);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
  }
}
