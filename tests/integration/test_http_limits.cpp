// The server's limits at their edges, its time-outs (shortened by the test
// build's hooks), and what slow or numerous clients can and cannot do to an
// honest one.
#include <atomic>
#include <thread>

#include "helper/http/http_server.hpp"
#include "http_fixture.hpp"
#include "raw_http.hpp"

using namespace quelvar;
using namespace quelvar::itest;
using namespace std::chrono_literals;

namespace {

// A GET /status whose request line is exactly `length` bytes (CRLF apart).
std::string line_of(size_t length) {
  const std::string start = "GET /status?", end = " HTTP/1.1";
  return start + std::string(length - start.size() - end.size(), 'q') + end;
}

// A GET /status whose head (request line and fields with their line ends,
// up to the empty line) is exactly `length` bytes.
std::string head_of(size_t length) {
  const std::string bare = request("GET /status HTTP/1.1");  // ends in the empty line
  const size_t fixed = bare.size() - 2 + std::string("X-Pad: \r\n").size();
  return request("GET /status HTTP/1.1", "X-Pad: " + std::string(length - fixed, 'p') + "\r\n");
}

// A GET /status with `fields` header fields, Host included.
std::string fields_of(size_t fields) {
  std::string f;
  for (size_t i = 1; i < fields; ++i) f += "X-F" + std::to_string(i) + ": 1\r\n";
  return request("GET /status HTTP/1.1", f);
}

}  // namespace

TEST(HttpLimits, AtTheirEdges) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"100 header fields", fields_of(http::MAX_HEADER_FIELDS), 200},
      {"101 header fields", fields_of(http::MAX_HEADER_FIELDS + 1), 431},
      {"request line of 8 KiB", request(line_of(http::MAX_REQUEST_LINE)), 200},
      {"request line of 8 KiB + 1", request(line_of(http::MAX_REQUEST_LINE + 1)), 414},
      {"request line of 8 KiB, bare LF", line_of(http::MAX_REQUEST_LINE) + "\nHost: 127.0.0.1:5099\n\n", 200},
      {"request line of 8 KiB + 1, bare LF", line_of(http::MAX_REQUEST_LINE + 1) + "\nHost: 127.0.0.1:5099\n\n", 414},
      {"head of 32 KiB", head_of(http::MAX_REQUEST_HEAD), 200},
      {"head of 32 KiB + 1", head_of(http::MAX_REQUEST_HEAD + 1), 431},
  };
  auto h = start_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn;
    ASSERT_TRUE(conn.send(c.bytes));
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << conn.pending().substr(0, 200);
    EXPECT_EQ(a->status, c.status);
    if (c.status == 200) EXPECT_FALSE(conn.closed_by_peer(100));
    else EXPECT_TRUE(conn.closed_by_peer());
  }
  // The same edges sent a byte at a time in a few pieces: the event loop
  // judges a head that arrives in parts as one that arrives whole.
  for (const auto& c : {cases[2], cases[3], cases[6], cases[7]}) {
    SCOPED_TRACE(std::string(c.what) + ", in pieces");
    RawConn conn;
    const size_t piece = c.bytes.size() / 5 + 1;
    for (size_t at = 0; at < c.bytes.size(); at += piece) {
      conn.send(c.bytes.substr(at, piece));
      std::this_thread::sleep_for(5ms);
    }
    auto a = conn.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
  }
}

// The idle close and the head's time-out, with the test hooks' short times:
// a connection without a request stays open up to its idle time, also after
// an answer, and a head that does not complete in time gets 408.
TEST(HttpLimits, IdleCloseAndHeadTimeOut) {
  auto h = start_helper({{"HELPER_TEST_IDLE_MS", "600"}, {"HELPER_TEST_HEAD_MS", "800"}});
  {
    RawConn idle;
    EXPECT_FALSE(idle.closed_by_peer(300));
    EXPECT_TRUE(idle.closed_by_peer(1500));
    EXPECT_EQ(idle.pending(), "") << "an idle close says nothing";
  }
  {
    RawConn kept;
    kept.send(request("GET /status HTTP/1.1"));
    ASSERT_TRUE(kept.read_answer());
    EXPECT_FALSE(kept.closed_by_peer(300));
    EXPECT_TRUE(kept.closed_by_peer(1500));
  }
  {
    RawConn slow;
    const auto start = std::chrono::steady_clock::now();
    slow.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:5099\r\n");
    auto a = slow.read_answer(3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_TRUE(slow.closed_by_peer());
  }
}

// Hundreds of slow heads hold no thread and deny nobody: honest requests
// beside them are all answered.
TEST(HttpLimits, SlowHeadsDenyNobody) {
  auto h = start_helper();
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConn>());
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /status HTTP/1.1\r\nX-Slow: ");
  }
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = client().Get("/status");
    served += r && r->status == 200;
  }
  EXPECT_EQ(served, 20);
  EXPECT_TRUE(h->running());
}

// At the connection cap (lowered by the test hook) a client never loses a
// request it has sent: every connection, old or new, whose request is on its
// way gets its answer or a 503 it can read, never a silent close.
TEST(HttpLimits, AtTheCapEveryRequestIsAnswered) {
  constexpr int kCap = 16;
  auto h = start_helper({{"HELPER_TEST_MAX_CONNECTIONS", std::to_string(kCap)}});
  {
    // Connections that never sent a byte give way, the oldest first, one
    // for each newcomer.
    std::vector<std::unique_ptr<RawConn>> idle;
    for (int i = 0; i < kCap; ++i) idle.push_back(std::make_unique<RawConn>());
    std::this_thread::sleep_for(200ms);
    RawConn extra;
    extra.send(request("GET /status HTTP/1.1"));
    auto a = extra.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(idle.front()->closed_by_peer(500));
    int closed = 0;
    for (auto& c : idle) closed += c->closed_by_peer(20) ? 1 : 0;
    EXPECT_EQ(closed, 1);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 4 * kCap; ++i) {
      conns.push_back(std::make_unique<RawConn>());
      ASSERT_TRUE(conns.back()->connected());
      conns.back()->send(request("GET /status HTTP/1.1"));
    }
    int answered = 0, ok = 0;
    for (auto& c : conns) {
      auto a = c->read_answer(5000);
      if (!a) continue;
      ++answered;
      ok += a->status == 200;
      if (a->status != 200) {
        EXPECT_EQ(a->status, 503);
      }
    }
    EXPECT_EQ(answered, 4 * kCap);
    EXPECT_GE(ok, kCap / 2);
  }
}
