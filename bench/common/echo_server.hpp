// The physical floor of any HTTP path on this machine: a server on
// 127.0.0.1:5099 that only reads a request's body (Content-Length) into a
// buffer kept between requests and sends it back as the answer's body, one
// connection at a time. A benchmark times the same request against it and
// against the helper, in the same run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quelvar::bench {

class LoopbackEcho {
 public:
  explicit LoopbackEcho(int port = 5099) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("the echo server cannot listen on its port");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackEcho() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      answer(fd);
      ::close(fd);
    }
  }

  // Reads one request whole and sends its body back.
  void answer(int fd) {
    size_t got = 0, head_end = std::string::npos, want = std::string::npos;
    if (buf_.size() < (64u << 20)) buf_.resize(64u << 20);
    while (want == std::string::npos || got < want) {
      if (got == buf_.size()) buf_.resize(2 * buf_.size());
      const ssize_t n = ::recv(fd, buf_.data() + got, buf_.size() - got, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
      if (head_end != std::string::npos) continue;
      head_end = std::string_view(buf_.data(), got).find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const std::string_view head(buf_.data(), head_end);
      const size_t cl = head.find("Content-Length: ");
      want = head_end + 4 + (cl == std::string_view::npos ? 0 : std::strtoull(head.data() + cl + 16, nullptr, 10));
    }
    const size_t body = want - head_end - 4;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body) +
        "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, reply.data(), reply.size())) return;
    (void)send_all(fd, buf_.data() + head_end + 4, body);
  }

  static bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      data += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::string buf_;
  std::thread thread_;
};

}  // namespace quelvar::bench
