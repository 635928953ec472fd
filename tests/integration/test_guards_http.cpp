// The guards as a browser page and local tools meet them: Host check, CORS
// and preflights, Origin check, rate limit, component guard, body limit, and
// the server's own answers.
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "http_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace quelvar;
using namespace quelvar::itest;
using namespace std::chrono_literals;

namespace {
httplib::Headers preflight(const std::string& o, const std::string& method = "POST",
                           const std::string& headers = "content-type") {
  return {{"Origin", o}, {"Access-Control-Request-Method", method}, {"Access-Control-Request-Headers", headers}};
}

// Raw bytes to the helper, answer as text (for requests a client library will not send).
std::string raw_exchange(const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5099);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  (void)!write(fd, bytes.data(), bytes.size());
  timeval tv{2, 0};  // the helper keeps the connection open: read until it falls silent
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}
}  // namespace

// No Content-Length and no Transfer-Encoding: the body is empty and the answer
// comes at once (curl -X POST sends such a request), not after the client
// gives up.
TEST(Guards, PostWithoutLengthHasAnEmptyBody) {
  auto h = start_helper();
  const std::string answer = raw_exchange("POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1:5099\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"ok":true,"msg":"Apagando..."})"), std::string::npos) << answer;
  EXPECT_EQ(h->wait_exit(std::chrono::seconds(3)), 0);
}

TEST(Guards, PreflightsAndCorsHeaders) {
  auto h = start_helper();
  auto c = client();

  auto ok = c.Options("/shutdown", preflight(kAllowed));
  ASSERT_TRUE(ok);
  EXPECT_GE(ok->status, 200);
  EXPECT_LT(ok->status, 300);
  expect_cors_for(*ok, kAllowed);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(ok->get_header_value("Vary"), "Origin");
  EXPECT_FALSE(ok->has_header("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(ok->has_header("Access-Control-Expose-Headers"));
  expect_security_headers(*ok);

  // Origins that differ by case or a trailing slash are foreign.
  for (const std::string& o : {kForeign, std::string("HTTP://127.0.0.1:5050"), kAllowed + "/", std::string("null")}) {
    SCOPED_TRACE(o);
    auto no = c.Options("/shutdown", preflight(o));
    ASSERT_TRUE(no);
    expect_no_cors(*no);
    expect_security_headers(*no);
    auto get = c.Get("/status", origin(o));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);  // GETs are never refused for their origin...
    expect_no_cors(*get);         // ...but the page cannot read the answer
  }

  auto get = c.Get("/status", origin(kAllowed));
  ASSERT_TRUE(get);
  expect_cors_for(*get, kAllowed);
  auto plain = c.Get("/status");
  ASSERT_TRUE(plain);
  expect_no_cors(*plain);
  expect_security_headers(*plain);
}

TEST(Guards, HostOtherThanLoopbackIsRefusedFirst) {
  auto h = start_helper();
  auto c = client();
  for (const char* host : {"evil.example:5099", "127.0.0.1.nip.example:5099", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = c.Get("/status", {{"Host", host}, {"Origin", kAllowed}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    auto body = json_of(r);
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["error"].is_string());
    expect_security_headers(*r);
    auto pre = c.Options("/status", {{"Host", host}, {"Origin", kAllowed}, {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 403);
  }
  for (const char* host : {"127.0.0.1:5099", "localhost:5099", "[::1]:5099"}) {
    auto r = c.Get("/status", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << host;
  }
}

TEST(Guards, ServerAnswersForUnknownPathsMethodsAndGarbage) {
  auto h = start_helper();
  auto c = client();
  auto nf = c.Get("/nope");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  expect_security_headers(*nf);
  auto wrong = c.Post("/status", "", "text/plain");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  expect_security_headers(*wrong);
  auto wrong2 = c.Get("/shutdown");
  ASSERT_TRUE(wrong2);
  EXPECT_EQ(wrong2->status, 405);

  for (const char* bad : {"NOT-HTTP\r\n\r\n", "GET /status FOO/1.1\r\nHost: 127.0.0.1:5099\r\n\r\n"}) {
    const std::string answer = raw_exchange(bad);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_EQ(answer.find("Server:"), std::string::npos);
  }
  // No Host header at all: malformed in HTTP/1.1, refused like a foreign
  // one in HTTP/1.0, which has none to require.
  EXPECT_EQ(raw_exchange("GET /status HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(raw_exchange("GET /status HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_TRUE(h->running());
}

TEST(Guards, ForeignPostIsRefusedWithoutUsingTheRateBudget) {
  auto h = start_helper({{"HELPER_TEST_MISSING_LAYERS", "pkcs11"}});
  auto c = client();
  for (int i = 0; i < 15; ++i) {
    auto r = c.Post("/sign-challenge", origin(kForeign), "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    expect_no_cors(*r);
  }
  // A missing layer uses no budget either: nothing reached the token.
  for (int i = 0; i < 15; ++i) {
    auto r = c.Post("/sign-challenge", origin(kAllowed), "{}", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 503) << i;
    EXPECT_EQ(json_of(r)["error"],
              std::string("Componentes no disponibles: PKCS#11 (token driver). Reinstale el helper desde ") +
                  quelvar_test_webapp_host() + ".");
    expect_cors_for(*r, kAllowed);
  }
  // A POST without Origin passes the Origin check.
  auto no_origin = c.Post("/sign-challenge", "{}", "application/json");
  ASSERT_TRUE(no_origin);
  EXPECT_EQ(no_origin->status, 503);

  // Requests that reach the token use the budget up; the 11th is a 429 a
  // page can read.
  h.reset();
  h = start_helper();
  const std::string login = R"({"nonce": "n", "pin": "1"})";
  for (int i = 0; i < 10; ++i) {
    auto r = c.Post("/sign-challenge", origin(kAllowed), login, "application/json");
    ASSERT_TRUE(r);
    ASSERT_NE(r->status, 429) << i;
  }
  auto limited = c.Post("/sign-challenge", origin(kAllowed), login, "application/json");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, R"({"ok":false,"error":"Demasiados intentos. Esperá 1 minuto y probá de nuevo.","reason":"rate_limited"})");
  expect_cors_for(*limited, kAllowed);
  expect_security_headers(*limited);
}

// The rate limit counts on the steady clock: the computer's clock set back
// an hour does not hold requests back once the window has passed, and set
// forward it does not let them through before. (Test builds shorten every
// window to 2 s.)
TEST(Guards, RateLimitIgnoresTheComputersClockBeingSet) {
  testsupport::TempDir dir;
  const std::string shift = dir.file("clock-shift");
  auto set_clock = [&](const char* seconds) { std::ofstream(shift) << seconds; };
  set_clock("0");
  const char* asan = std::getenv("ASAN_OPTIONS");
  // No module on disk: each login reaches the token layer (and uses the
  // budget) and is answered 500.
  auto h = start_helper({{"HELPER_TEST_RATE_WINDOW_SECONDS", "2"},
                         {"LD_PRELOAD", QUELVAR_CLOCK_SHIFT_LIB},
                         {"QUELVAR_TEST_CLOCK_SHIFT_FILE", shift},
                         // The preloaded clock comes before the sanitizer's runtime.
                         {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  auto c = client();
  auto login = [&] {
    auto r = c.Post("/sign-challenge", origin(kAllowed), R"({"nonce": "n", "pin": "1"})", "application/json");
    return r ? r->status : 0;
  };
  auto use_up_the_budget = [&](const char* when) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(login(), 500) << when << ", request " << i + 1;
    EXPECT_EQ(login(), 429) << when << ", past the budget";
  };
  use_up_the_budget("at first");
  set_clock("-3600");
  std::this_thread::sleep_for(2200ms);  // the window passes
  use_up_the_budget("after the clock was set back an hour");
  set_clock("3600");
  EXPECT_EQ(login(), 429) << "the clock set forward an hour, the window not passed";
}

TEST(Guards, BodyLimitStrikesWhenTheHandlerReads) {
  auto h = start_helper({{"HELPER_PKCS11_MODULES", "/nonexistent/module.so"}});
  auto c = client();
  const std::string exact(52428800, ' ');
  auto at_limit = c.Post("/sign-challenge", origin(kAllowed), exact, "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_NE(at_limit->status, 413);
  EXPECT_EQ(at_limit->status, 400);

  const std::string over(52428801, ' ');
  auto too_big = c.Post("/sign-challenge", origin(kAllowed), over, "application/json");
  ASSERT_TRUE(too_big) << "connection lost before the answer";
  EXPECT_EQ(too_big->status, 413);
  EXPECT_EQ(too_big->body, R"({"ok":false,"error":"Archivo demasiado grande. Máximo: 50 MB.","reason":"too_large"})");
  expect_cors_for(*too_big, kAllowed);
  expect_security_headers(*too_big);

  // The same without a length up front (chunked): the limit strikes while reading.
  std::string sent;
  auto chunked = c.Post(
      "/sign-challenge", origin(kAllowed),
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= 52428801) {
          sink.done();
          return true;
        }
        static const std::string block(1 << 20, ' ');
        size_t n = std::min(block.size(), 52428801 - offset);
        return sink.write(block.data(), n);
      },
      "application/json");
  if (chunked) {  // the helper may close while the client still sends
    EXPECT_EQ(chunked->status, 413);
  }
  EXPECT_TRUE(h->running());
}
