// Exact bytes to the helper and its answers as they come off the wire, for
// requests a client library will not send and for what happens on the
// connection afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace quelvar::itest {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and fields, up to the empty line
  std::string body;
  // How often a field appears (name matched with its colon, case-insensitive).
  int count(const std::string& name) const {
    int n = 0;
    std::string h, k = name + ":";
    for (char c : head) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t at = h.find("\r\n" + k); at != std::string::npos; at = h.find("\r\n" + k, at + 1)) ++n;
    return n;
  }
};

class RawConn {
 public:
  RawConn() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5099);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next answer (a 100 Continue counts as one), or nullopt when the
  // connection ends or nothing complete arrives within `timeout_ms`.
  std::optional<RawAnswer> read_answer(int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    RawAnswer a;
    a.head = pending_.substr(0, head_end + 2);
    a.status = std::atoi(a.head.c_str() + 9);
    size_t length = 0;
    std::string lower;
    for (char c : a.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoull(a.head.c_str() + at + 17, nullptr, 10);
    // Taken off what is pending only once complete.
    while (pending_.size() < head_end + 4 + length)
      if (!fill(deadline)) return std::nullopt;
    a.body = pending_.substr(head_end + 4, length);
    pending_.erase(0, head_end + 4 + length);
    return a;
  }

  // True when the helper ends the connection within `timeout_ms` (bytes it
  // still sends are kept for read_answer).
  bool closed_by_peer(int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fill(deadline)) {
    }
    return eof_;
  }
  const std::string& pending() const { return pending_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// A request head with the helper's Host and the given extra lines (each
// ending in CRLF).
inline std::string request(const std::string& line, const std::string& fields = "") {
  return line + "\r\nHost: 127.0.0.1:5099\r\n" + fields + "\r\n";
}

}  // namespace quelvar::itest
