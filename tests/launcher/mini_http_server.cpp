/*
 * Listens on a loopback socket and gives each accepted connection a worker thread, which reads one
 * request, records it and answers in the mode set at that moment. run() accepts connections on the
 * calling thread, while start() does the same on a thread of the server's own. The mutex covers
 * the reply settings, the recorded requests and the lists of sockets and workers. Workers shut
 * their sockets down but leave the closing to stop(), which first joins them. on_request is read
 * without the lock, so it has to be set before serving starts.
 */
#include "mini_http_server.hpp"

#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socklen_type = int;
static SOCKET native(long long s) { return static_cast<SOCKET>(s); }
static void close_socket(long long s) { closesocket(static_cast<SOCKET>(s)); }
static void shutdown_socket(long long s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }
// Winsock needs this before the first socket call; calling it again for a further listener is
// allowed.
static bool net_init() {
  WSADATA wsa;
  return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socklen_type = socklen_t;
static int native(long long s) { return static_cast<int>(s); }
static void close_socket(long long s) { close(static_cast<int>(s)); }
static void shutdown_socket(long long s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
static bool net_init() { return true; }
#endif

namespace quelvar::test {

namespace {

// Returns the listening socket, or -1. bound_port is written on success alone, so on failure the
// caller's starting value remains.
long long open_listener(int port, int& bound_port) {
  if (!net_init()) return -1;
  long long fd = static_cast<long long>(socket(AF_INET, SOCK_STREAM, 0));
  if (fd < 0) return -1;
#ifndef _WIN32
  // Lets a port be bound again while old connections on it are still in TIME_WAIT. On Windows the
  // same option would let two sockets share one port, so it is left out there.
  int one = 1;
  setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(native(fd), 16) != 0) {
    close_socket(fd);
    return -1;
  }
  // With port 0 the system picks the port at bind, and asking the socket is how we learn which.
  socklen_type len = sizeof addr;
  getsockname(native(fd), reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = ntohs(addr.sin_port);
  return fd;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

int free_port() {
  int port = 0;
  long long fd = open_listener(0, port);
  if (fd >= 0) close_socket(fd);
  return port;
}

MiniHttpServer::MiniHttpServer(int port) { listen_fd_ = open_listener(port, port_); }

MiniHttpServer::~MiniHttpServer() { stop(); }

void MiniHttpServer::reply_with(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = Mode::Reply;
  status_ = status;
  body_ = body;
}

void MiniHttpServer::drip(int status, const std::string& body, int ms_per_byte) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = Mode::Drip;
  status_ = status;
  body_ = body;
  ms_per_byte_ = ms_per_byte;
}

void MiniHttpServer::never_reply() {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = Mode::Silent;
}

std::vector<SeenRequest> MiniHttpServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void MiniHttpServer::start() {
  thread_ = std::thread([this] { run(); });
}

void MiniHttpServer::run() {
  while (!stopping_ && listen_fd_ >= 0) {
    long long c = static_cast<long long>(accept(native(listen_fd_), nullptr, nullptr));
    if (c < 0 || stopping_) {
      if (c >= 0) close_socket(c);
      break;
    }
    // The socket and its worker are registered under one lock, so stop() finds both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void MiniHttpServer::serve(long long fd) {
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    // The 4 is the blank line's "\r\n\r\n". With head_end at 60 and a Content-Length of 5, reading
    // goes on until 69 bytes are in.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    int n = static_cast<int>(recv(native(fd), buf, sizeof buf, 0));
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = data.substr(0, head_end);
      // Header names ignore case. Lowering keeps the length, so offsets stay valid.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t cl = lower.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:"; strtoul skips the blank after it.
      if (cl != std::string::npos) want = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    }
  }
  SeenRequest req;
  req.head = data.substr(0, head_end);
  req.body = data.substr(head_end + 4, want);
  size_t sp1 = req.head.find(' ');
  size_t sp2 = req.head.find(' ', sp1 + 1);
  req.method = req.head.substr(0, sp1);
  // For "GET /status HTTP/1.1" the blanks are at 3 and 11, which gives 7 characters from 4:
  // "/status".
  req.path = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
  Mode mode;
  int status, ms_per_byte;
  std::string body;
  {
    // The settings are copied so that a slow reply does not hold the lock.
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(req);
    mode = mode_;
    status = status_;
    body = body_;
    ms_per_byte = ms_per_byte_;
  }
  if (mode == Mode::Silent) {
    if (on_request) on_request(req);
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  if (on_request) on_request(req);
  const auto send_all = [&](const char* bytes, size_t size) {
#ifdef _WIN32
    return send(native(fd), bytes, static_cast<int>(size), 0) > 0;
#else
    return send(native(fd), bytes, size, 0) > 0;
#endif
  };
  if (mode == Mode::Drip) {
    send_all(reply.data(), reply.size() - body.size());
    for (size_t i = 0; i < body.size() && !stopping_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms_per_byte));
      if (!send_all(body.data() + i, 1)) break;
    }
  } else {
    send_all(reply.data(), reply.size());
  }
  // Closing here would free the descriptor number for reuse, and stop() could then act on someone
  // else's socket.
  shutdown_socket(fd);
}

void MiniHttpServer::stop() {
  // A second call, such as the destructor's after an explicit stop(), does nothing.
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) {
    shutdown_socket(listen_fd_);
    close_socket(listen_fd_);
  }
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (long long c : open_) shutdown_socket(c);
    // The workers are joined outside the lock, since one that is about to record its request needs
    // it.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  for (long long c : open_) close_socket(c);
}

}  // namespace quelvar::test
