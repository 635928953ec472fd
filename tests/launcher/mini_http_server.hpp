// A tiny HTTP server on 127.0.0.1 for launcher tests: answers every request
// with a fixed reply (or never answers, or sends its body slowly) and
// records what it was sent.
// Plain sockets, so it runs on Windows too.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelvar::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and headers as received
  std::string body;
};

class MiniHttpServer {
 public:
  enum class Mode { Reply, Silent, Drip };
  // port 0 picks a free one.
  explicit MiniHttpServer(int port = 0);
  ~MiniHttpServer();
  MiniHttpServer(const MiniHttpServer&) = delete;
  MiniHttpServer& operator=(const MiniHttpServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply_with(int status, const std::string& body);
  void never_reply();
  // The reply's head at once, then its body one byte every `ms_per_byte`.
  void drip(int status, const std::string& body, int ms_per_byte);
  std::vector<SeenRequest> requests();
  // Called for every request once it is recorded, before it is answered (set before start).
  std::function<void(const SeenRequest&)> on_request;
  // Serves until stop() or the destructor; run() blocks (for a program of its own).
  void start();
  void run();
  void stop();

 private:
  void serve(long long fd);
  long long listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  Mode mode_ = Mode::Reply;
  int status_ = 200;
  int ms_per_byte_ = 0;
  std::string body_ = "{\"ok\": true}";
  std::vector<SeenRequest> seen_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::vector<long long> open_;
};

// A free TCP port on 127.0.0.1 (free when asked).
int free_port();

}  // namespace quelvar::test
