#include "platform/server_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace quelvar::platform {

socket_handle listen_tcp(const std::string& address, int port, std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return NO_SOCKET;
  }
  // Lets a new helper bind right after the previous one ended (TIME_WAIT);
  // on Linux it never lets two listeners share the port.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    error = "dirección inválida";
    close(fd);
    return NO_SOCKET;
  }
  // The kernel caps the backlog at its own maximum (net.core.somaxconn).
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, INT_MAX) != 0) {
    error = std::strerror(errno);
    close(fd);
    return NO_SOCKET;
  }
  return fd;
}

socket_handle accept_connection(socket_handle listener, bool& fatal) {
  fatal = false;
  int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  fatal = errno == EBADF || errno == EINVAL || errno == ENOTSOCK;
  return NO_SOCKET;
}

void tune_connection(socket_handle s, int send_timeout_ms) {
  int yes = 1;
  setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  timeval tv{send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int wait_readable(socket_handle s, int timeout_ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
  }
}

long receive_some(socket_handle s, char* buf, size_t n) {
  for (;;) {
    ssize_t r = recv(static_cast<int>(s), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

bool send_all(socket_handle s, const char* data, size_t n) {
  while (n > 0) {
    ssize_t r = send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void shutdown_send(socket_handle s) { shutdown(static_cast<int>(s), SHUT_WR); }
void shutdown_both(socket_handle s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void close_socket(socket_handle s) { close(static_cast<int>(s)); }

}  // namespace quelvar::platform
