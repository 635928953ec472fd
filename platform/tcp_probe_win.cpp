/*
 * Starts a non-blocking connect and waits for its outcome with select, so timeout_ms bounds the
 * probe and not the system's own connect timeout. Each call pairs its own WSAStartup and
 * WSACleanup, so it needs no earlier setup.
 */
#include "platform/tcp_probe.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace quelvar::platform {

bool tcp_port_open(const std::string& host, int port, int timeout_ms) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  bool open = false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  SOCKET s = INVALID_SOCKET;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
      (s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) != INVALID_SOCKET) {
    u_long nonblocking = 1;
    ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      open = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      FD_SET(s, &ex);
      // 2500 ms becomes 2 s and 500000 µs.
      timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      // Winsock reports a failed connect in the exception set, so only a writable socket counts as
      // open.
      open = select(0, nullptr, &wr, &ex, &tv) > 0 && FD_ISSET(s, &wr);
    }
    closesocket(s);
  }
  WSACleanup();
  return open;
}

}  // namespace quelvar::platform
