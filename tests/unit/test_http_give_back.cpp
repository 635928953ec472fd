// A connection whose thread cannot hand it back to the event loop (no memory
// for the loop's list) is closed, not leaked: the server's descriptors stay
// as many as before however often it happens. A program of its own, because
// it replaces operator new to make one allocation fail on demand.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "helper/http/http_server.hpp"

namespace {

// Armed on a request's thread: the next allocation of that many bytes on it
// fails. The loop's list of given-back connections grows by one pointer.
thread_local std::size_t fail_size = 0;
std::atomic<int> failed{0};

// Out of line, so that the compiler does not pair a new it sees with this
// free.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  if (fail_size != 0 && n == fail_size) {
    fail_size = 0;
    ++failed;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using namespace quelvar::http;

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no connection";
  return fd;
}

// What arrives until the server ends the connection (true), or with
// `one_answer` until an answer with the body "ok" is whole (false); false
// too once `ms` have passed.
bool read_from(int fd, std::string& out, int ms, bool one_answer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!one_answer || out.size() < 4 || out.compare(out.size() - 4, 4, "\r\nok") != 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace

TEST(HttpServerGiveBack, AConnectionThatCannotGoBackToTheLoopIsClosed) {
  std::atomic<bool> fail_give_back{true};
  auto dispatch = [&](Request& req, Response& res) {
    res.status = 200;
    res.set_content("ok", "text/plain");
    // The last the thread does before it hands the connection back.
    if (fail_give_back) req.after_response([] { fail_size = sizeof(void*); });
  };
  auto server = std::make_unique<HttpServer>(dispatch, nullptr);
  std::string error;
  ASSERT_TRUE(server->bind("127.0.0.1", 0, error)) << error;
  auto served = std::async(std::launch::async, [&] { server->serve(); });

  const std::string keep_alive = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  // One connection first, so that the loop and its threads have settled
  // what they hold for good.
  {
    const int fd = connect_to(server->port());
    ASSERT_EQ(::send(fd, keep_alive.data(), keep_alive.size(), MSG_NOSIGNAL), static_cast<ssize_t>(keep_alive.size()));
    std::string got;
    EXPECT_TRUE(read_from(fd, got, 5000, false));
    ::close(fd);
  }
  const size_t before = open_descriptors();
  const int failed_before = failed.load();
  constexpr int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    const int fd = connect_to(server->port());
    ASSERT_EQ(::send(fd, keep_alive.data(), keep_alive.size(), MSG_NOSIGNAL), static_cast<ssize_t>(keep_alive.size()));
    std::string got;
    // A keep-alive connection the server could not keep: closed after its answer.
    EXPECT_TRUE(read_from(fd, got, 5000, false)) << i;
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK") << i;
    ::close(fd);
  }
  EXPECT_EQ(failed.load() - failed_before, rounds);
  // The closes of the server's side may trail the clients' reads by a moment.
  size_t now = open_descriptors();
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = open_descriptors();
  }
  EXPECT_LE(now, before) << "descriptors left open by connections that could not go back to the loop";

  // And the server goes on: a connection that can go back is kept, and
  // its next request is answered.
  fail_give_back = false;
  const int fd = connect_to(server->port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::send(fd, keep_alive.data(), keep_alive.size(), MSG_NOSIGNAL), static_cast<ssize_t>(keep_alive.size()));
    std::string got;
    EXPECT_FALSE(read_from(fd, got, 5000, true)) << i;
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK") << i;
  }
  ::close(fd);

  server->stop();
  served.wait();
}
