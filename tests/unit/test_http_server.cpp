// The server's own loop: stop() ends serve() even while it waits in
// accept(), which winsock does not interrupt by shutting the listener.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "helper/http/http_server.hpp"

using namespace quelvar::core;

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
