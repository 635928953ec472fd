// The server under clients that cost it more than they send, over real
// loopback connections: what a request only announced buys no memory walk,
// bytes of another protocol are refused at once, slow heads give way at the
// cap, slow readers lose their answer, and the server can go while a
// request still runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "helper/http/http_server.hpp"
#include "platform/memory.hpp"

using namespace quelvar::http;

namespace {

// A server on a free loopback port, serving on a thread of its own until
// the fixture ends (the server is destroyed after serve() returned).
class LiveServer {
 public:
  explicit LiveServer(HttpServer::Dispatch dispatch, ServerLimits limits = {})
      : server_(std::make_unique<HttpServer>(std::move(dispatch), nullptr, limits)) {
    std::string error;
    if (!server_->bind("127.0.0.1", 0, error)) throw std::runtime_error(error);
    served_ = std::async(std::launch::async, [this] { server_->serve(); });
  }
  ~LiveServer() { end(); }
  // Stops the loop and destroys the server, whatever its requests are doing.
  void end() {
    if (!server_) return;
    server_->stop();
    served_.wait();
    server_.reset();
  }
  HttpServer& server() { return *server_; }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<HttpServer> server_;
  std::future<void> served_;
};

// A blocking client socket with a small receive buffer when asked for.
class Client {
 public:
  explicit Client(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no connection";
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // What arrives until the server ends the connection or `ms` pass; `ended`
  // tells which.
  std::string read_all(int ms, bool& ended) {
    std::string out;
    ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // At most `n` bytes of what has arrived, without waiting.
  std::string read_some(size_t n, bool& ended) {
    std::string out(n, '\0');
    const ssize_t got = ::recv(fd_, out.data(), n, MSG_DONTWAIT);
    ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
  std::string status_line(int ms) {
    bool ended = false;
    std::string got = read_all(ms, ended);
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

std::string post(size_t length, const std::string& body = "") {
  return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" +
         body;
}

void read_body(Request& req, Response& res) {
  req.body();
  res.status = 200;
  res.set_content("ok", "text/plain");
}

}  // namespace

// Free memory goes back to the system after a request that held much, not
// after one that only announced a large body, and not more often than a
// few times a second however many large requests arrive.
TEST(HttpServerMemory, GivesBackOnlyWhatWasHeldAndNotTooOften) {
  LiveServer live(read_body);
  for (int i = 0; i < 20; ++i) {
    Client c(live.port());
    c.send(post(quelvar::platform::LARGE_BLOCK, "x"));
  }
  // Each of those ends with its client: wait for the last one's answer.
  {
    Client c(live.port());
    c.send(post(quelvar::platform::LARGE_BLOCK, "x"));
  }
  Client probe(live.port());
  probe.send(post(2));
  probe.send("ok");
  EXPECT_EQ(probe.status_line(3000), "HTTP/1.1 200 OK");
  EXPECT_EQ(live.server().memory_give_backs(), 0u) << "bodies announced, never sent, bought a give-back";

  const std::string two_mib(2 << 20, 'b');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    Client c(live.port());
    c.send(post(two_mib.size(), two_mib));
    EXPECT_EQ(c.status_line(5000), "HTTP/1.1 200 OK");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto allowed = 2 + static_cast<size_t>(elapsed / std::chrono::milliseconds(GIVE_BACK_INTERVAL_MS));
  EXPECT_GE(live.server().memory_give_backs(), 1u);
  EXPECT_LE(live.server().memory_give_backs(), allowed);
}

// Bytes that cannot begin a request line (a TLS handshake on the plain
// port) are refused at once, not after the head's time-out.
TEST(HttpServerLoop, NotHttpIsRefusedAtOnce) {
  LiveServer live(read_body);  // head time-out: the real 10 s
  const std::string shapes[] = {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), " GET / HTTP/1.1",
                                std::string("GE\0T", 4), "SSH-2.0-x\r\n"};
  for (const auto& bytes : shapes) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    Client c(live.port());
    c.send(bytes);
    EXPECT_EQ(c.status_line(3000), "HTTP/1.1 400 Bad Request");
  }
  // A method arriving a byte at a time is not taken for one of those.
  Client slow(live.port());
  for (char ch : std::string("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) slow.send(std::string(1, ch));
  EXPECT_EQ(slow.status_line(3000), "HTTP/1.1 200 OK");
}

// At the connection cap, a head that has been arriving for longer than the
// grace gives way to a newcomer, as a silent connection does.
TEST(HttpServerLoop, SlowHeadsGiveWayAtTheCap) {
  ServerLimits limits;
  limits.max_connections = 8;
  LiveServer live(read_body, limits);
  std::vector<std::unique_ptr<Client>> slow;
  for (size_t i = 0; i < limits.max_connections; ++i) {
    slow.push_back(std::make_unique<Client>(live.port()));
    slow.back()->send("GET /x HTTP/1.1\r\nHost: h\r\nX-Slow: ");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(HEAD_GRACE_MS + 200));
  for (int i = 0; i < 3; ++i) {
    Client honest(live.port());
    honest.send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(honest.status_line(3000), "HTTP/1.1 200 OK") << "newcomer " << i;
  }
}

// An answer has a deadline of its own, from its size and a minimum rate: a
// client that does not read loses it (and its thread) by then. While such
// answers hold more than the cap, a large request is answered 503.
TEST(HttpServerAnswers, SlowReadersLoseTheirAnswerAndLargeRequestsWait) {
  ServerLimits limits;
  limits.answer_grace_ms = 300;
  limits.answer_min_rate = 16 << 20;
  limits.answer_stall_ms = 100;
  limits.max_stalled_answer_bytes = 1 << 20;
  LiveServer live(
      [](Request& req, Response& res) {
        req.body();
        res.status = 200;
        res.set_content(std::string(32 << 20, 'a'), "application/octet-stream");
      },
      limits);
  Client reader(live.port(), 4096);
  reader.send(post(0));
  // The answer stalls: a large request is told to come back later.
  std::string status;
  const std::string large(quelvar::platform::LARGE_BLOCK, 'l');
  for (int i = 0; i < 50 && status.find("503") == std::string::npos; ++i) {
    Client other(live.port());
    other.send(post(large.size(), large));
    status = other.status_line(2000);
  }
  EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
  // Deadline: 300 ms + 32 MiB at 16 MiB/s. The connection ends soon after,
  // well before the send time-out for no progress at all.
  bool ended = false;
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    got += reader.read_some(4096, ended);  // a reader of some 40 KiB a second
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the answer is still held after " << got.size() << " bytes";
  EXPECT_LT(got.size(), size_t{32} << 20);
  // Nothing is held any more: a large request is served again.
  Client after(live.port());
  after.send(post(2, "ok"));
  EXPECT_EQ(after.status_line(5000), "HTTP/1.1 200 OK");
}

// The server may be destroyed while a request runs: the destructor waits for
// the request's thread, which touches nothing freed (the sanitizer build
// sees every access).
TEST(HttpServerLoop, DestroyedWhileARequestRuns) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto live = std::make_unique<LiveServer>([&](Request&, Response& res) {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.status = 200;
    res.set_content("late", "text/plain");
    finished = true;
  });
  Client c(live->port());
  c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();
  // Another connection waits for its body in a thread of its own.
  Client waiting(live->port());
  waiting.send(post(10, "x"));
  live->end();
  EXPECT_TRUE(finished) << "the server was gone before its request ended";
  live.reset();
}
