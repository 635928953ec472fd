// A small HTTP proxy on the loopback address for tests: CONNECT tunnels
// (https) and absolute-form requests (plain http) to 127.0.0.1, each
// connection on a thread of its own. It keeps the first line of every
// request it served.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelvar::testsupport {

class LoopbackProxy {
 public:
  LoopbackProxy();  // listens on a port the system picks
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "CONNECT 127.0.0.1:443 HTTP/1.1", "POST http://127.0.0.1:8080/tsa HTTP/1.1", ...
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quelvar::testsupport
