#include "support/loopback_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quelvar::testsupport {

namespace {

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the whole test process.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes both ways until either side closes.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    // Thirty seconds without traffic end the relay too, which bounds how long an idle connection
    // can hold up the destructor's join.
    if (::poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also leads to recv, whose result of 0 or less ends the relay.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

// The port of "127.0.0.1:N" or "http://127.0.0.1:N/..."; 0 for any other host.
int loopback_port(const std::string& target) {
  std::string t = target;
  if (t.rfind("http://", 0) == 0) t = t.substr(7);
  if (t.rfind("127.0.0.1:", 0) != 0) return 0;
  return std::atoi(t.c_str() + 10);
}

}  // namespace

LoopbackProxy::LoopbackProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind picks a free port and getsockname reads back which one it was.
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the test proxy cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackProxy::~LoopbackProxy() {
  // The order matters: shutdown wakes the blocked accept, and only after the acceptor is joined
  // can threads_ no longer grow while it is walked.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (auto& t : threads_) t.join();
}

std::vector<std::string> LoopbackProxy::requests() const {
  std::lock_guard<std::mutex> lock(m_);
  return requests_;
}

void LoopbackProxy::accept_loop() {
  while (!stopping_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    threads_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void LoopbackProxy::serve(int client) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    // One byte at a time, so that nothing after the blank line is consumed: a body or the first
    // tunnelled bytes stay in the socket for relay().
    if (::recv(client, &c, 1, 0) != 1) return;
    head += c;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(m_);
    requests_.push_back(line);
  }
  // The target lies between the first and the last space. A line with fewer than two spaces is
  // dropped without an answer, though it is already recorded.
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const int port = loopback_port(target);
  const int upstream = port > 0 ? connect_loopback(port) : -1;
  if (upstream < 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, refusal.data(), refusal.size());
    return;
  }
  if (method == "CONNECT") {
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (send_all(client, ok.data(), ok.size())) relay(client, upstream);
  } else {
    // The absolute form becomes the origin form for the service.
    std::string path = target.substr(7);
    path = path.find('/') == std::string::npos ? "/" : path.substr(path.find('/'));
    const std::string forwarded = method + " " + path + line.substr(sp2) + head.substr(line.size());
    if (send_all(upstream, forwarded.data(), forwarded.size())) relay(client, upstream);
  }
  ::close(upstream);
}

}  // namespace quelvar::testsupport
