// The server's own loop: stop() ends serve() even while it waits in
// accept(), which winsock does not interrupt by shutting the listener.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "helper/http/http_server.hpp"

using namespace quelvar::http;

TEST(HttpServerLoop, StopEndsServeBlockedInAccept) {
  HttpServer server([](Request&, Response&) {}, nullptr);
  std::string error;
  ASSERT_TRUE(server.bind("127.0.0.1", 0, error)) << error;  // any free port
  auto served = std::async(std::launch::async, [&] { server.serve(); });
  // Long enough for serve() to be waiting in accept().
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.stop();
  const bool ended = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "serve() still waits after stop()";
  if (!ended) std::_Exit(1);  // the loop would block the test's end for good
}

// The server's own head parsing: field names compare without case, the
// path's escapes are decoded (a stray '%' stays), the query is kept as sent.
TEST(HttpHead, PathQueryAndFieldNames) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/status", "/status", ""},         {"/sign%2Dpdf?x=%41&y", "/sign-pdf", "x=%41&y"},
      {"/a%zz%4", "/a%zz%4", ""},         {"/%C3%B1", "/\xC3\xB1", ""},
      {"http://127.0.0.1:5099", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ParsedHead h =
        parse_request_head(std::string("GET ") + c.target + " HTTP/1.1\r\nhOsT: 127.0.0.1:5099\r\nX-A: 1");
    ASSERT_EQ(h.status, 0);
    EXPECT_EQ(h.req.path, c.path);
    EXPECT_EQ(h.req.query, c.query);
    EXPECT_EQ(h.req.get_header_value("Host"), "127.0.0.1:5099");
    EXPECT_TRUE(h.req.has_header("x-a"));
  }
}

// A response hands its content provider's release step the outcome once,
// also when it is replaced by another answer.
TEST(HttpResponse, ProviderReleasedOnceWithItsOutcome) {
  std::vector<bool> released;
  {
    Response res;
    res.set_content_provider(
        3, "text/plain", [](size_t, size_t, DataSink& sink) { return sink.write("abc", 3); },
        [&](bool ok) { released.push_back(ok); });
    Response moved(std::move(res));
    moved.set_provider_success(true);
    moved = Response();  // replaced, as a failed handler's answer is
    EXPECT_EQ(released, std::vector<bool>{true});
    moved.set_content_provider(1, "text/plain", nullptr, [&](bool ok) { released.push_back(ok); });
  }
  EXPECT_EQ(released, (std::vector<bool>{true, false}));
}
