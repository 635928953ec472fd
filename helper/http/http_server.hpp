// The helper's HTTP/1.1 server: one event loop accepts connections and reads
// the request heads of all of them; a connection gets a thread only once a
// head is complete, for that request (and the ones pipelined behind it), and
// goes back to the loop to wait for the next. Strict request heads with size
// and time limits, Content-Length and chunked bodies, keep-alive with answers in the
// order the requests came, and buffers that are wiped before they are freed.
//
// The server frames messages; what a request means (Host check, routes,
// guards) is the dispatcher's business. A request is answered before its body
// is read; the dispatcher reads the body only when the request is admitted.
// Whatever body is left unread closes the connection after the answer: the
// rest of the stream is read and thrown away for a bounded time (so that a
// client still sending reads the answer instead of a reset) and never parsed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/http/http_app.hpp"
#include "helper/http/http_parser.hpp"
#include "helper/http/http_writer.hpp"
#include "platform/server_socket.hpp"

namespace quelvar::http {

// Connections held at once. A connection waiting for its request costs no
// thread and a few hundred bytes, so the cap is far above what the web
// application's pages use (a browser opens at most six per host) and what
// slow local clients could hold. Beyond it, the connection that has waited
// longest without sending a byte gives way; when none has, the newcomer gets
// a 503 it can read.
inline constexpr size_t MAX_CONNECTIONS = 4096;
// A connection without a request for this long is closed.
inline constexpr int IDLE_TIMEOUT_MS = 5000;
// A request head must arrive whole within this time of its first byte.
inline constexpr int HEAD_TIMEOUT_MS = 10000;
// Silence allowed while a body arrives, and the time for the whole body.
inline constexpr int BODY_READ_TIMEOUT_MS = 10000;
inline constexpr int BODY_TIMEOUT_MS = 120000;
// A send that makes no progress for this long ends the connection.
inline constexpr int SEND_TIMEOUT_MS = 30000;
// An answer must be read whole within ANSWER_GRACE_MS plus the time its size
// takes at ANSWER_MIN_RATE bytes a second; a client reading slower loses it.
inline constexpr int ANSWER_GRACE_MS = 10000;
inline constexpr size_t ANSWER_MIN_RATE = size_t{1} << 20;
// Answers still on their way after ANSWER_STALL_MS are held for clients that
// read slowly; while what is left of them reaches MAX_STALLED_ANSWER_BYTES,
// a new request with a large body is answered 503 with Retry-After.
inline constexpr int ANSWER_STALL_MS = 1000;
inline constexpr size_t MAX_STALLED_ANSWER_BYTES = size_t{128} << 20;
// At the connection cap, a head begun longer ago than this and still not
// whole gives way to a newcomer.
inline constexpr int HEAD_GRACE_MS = 1000;
// Free memory goes back to the system at most this often.
inline constexpr int GIVE_BACK_INTERVAL_MS = 250;
// Of a body left unread, at most this much is read and thrown away, for at
// most DRAIN_TIMEOUT_MS, before the connection is closed.
inline constexpr size_t DRAIN_LIMIT = 3 * BODY_LIMIT;
inline constexpr int DRAIN_TIMEOUT_MS = 5000;

// Limits a test build may shorten (HELPER_TEST_IDLE_MS, HELPER_TEST_HEAD_MS,
// HELPER_TEST_MAX_CONNECTIONS; see HttpApp; the answer's limits only in tests
// of the server itself); the constants above otherwise.
struct ServerLimits {
  size_t max_connections = MAX_CONNECTIONS;
  int idle_ms = IDLE_TIMEOUT_MS;
  int head_ms = HEAD_TIMEOUT_MS;
  int answer_grace_ms = ANSWER_GRACE_MS;
  size_t answer_min_rate = ANSWER_MIN_RATE;
  int answer_stall_ms = ANSWER_STALL_MS;
  size_t max_stalled_answer_bytes = MAX_STALLED_ANSWER_BYTES;
};

class HttpServer {
 public:
  using Dispatch = std::function<void(Request&, Response&)>;
  // `finish` runs on every answer the server makes by itself (malformed
  // requests, 503 at the connection cap), as `dispatch` does on its own.
  HttpServer(Dispatch dispatch, std::function<void(const RequestHead&, Response&)> finish, ServerLimits limits = {});
  // Once serve() has returned, the server may go while requests still run:
  // their connections are shut, and the destructor waits for their threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool bind(const std::string& address, int port, std::string& error);
  // The port bound (useful after binding port 0), -1 before.
  int port() const;
  // Accepts connections until stop().
  void serve();
  void stop();
  // How often free memory was handed back to the system so far.
  size_t memory_give_backs() const { return give_backs_.load(); }

 private:
  struct ConnectionSlot;
  class Connection;
  using SlotPtr = std::unique_ptr<ConnectionSlot>;
  using Clock = std::chrono::steady_clock;
  // The event loop's steps (its thread only).
  void accept_ready(std::vector<SlotPtr>& waiting, std::vector<SlotPtr>& closing);
  bool make_room(std::vector<SlotPtr>& waiting);
  void read_ready(SlotPtr& slot);
  // A head that is whole goes to a thread; one refused before it is whole
  // is answered from the loop.
  void advance(SlotPtr& slot, std::vector<SlotPtr>& closing);
  void hand_over(SlotPtr& slot, std::vector<SlotPtr>& closing);
  // Answers `status` at once and lets the connection drain in the loop.
  void refuse(SlotPtr& slot, int status, std::vector<SlotPtr>& closing);
  void close_now(SlotPtr& slot);
  // Closes a connection the loop holds (it leaves the loop's set first).
  void drop(SlotPtr& slot);
  void join_ended();
  // A request's thread.
  void request_thread(std::list<std::thread>::iterator self, ConnectionSlot* slot);
  void run(SlotPtr slot);
  // A thread gives its connection back to the loop for its next request.
  void give_back(SlotPtr& slot);
  void give_back_memory();
  void wake();

  Dispatch dispatch_;
  std::function<void(const RequestHead&, Response&)> finish_;
  ServerLimits limits_;
  platform::Socket listener_;
  platform::Socket wake_read_, wake_write_;
  platform::ReadySet ready_set_;  // the loop's thread only
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> busy_{0};   // connections on a request's thread
  size_t cap_ = MAX_CONNECTIONS;  // the loop's thread only
  Clock::time_point accept_pause_{};
  std::mutex mu_;
  std::condition_variable threads_done_;          // threads_ became empty
  std::vector<SlotPtr> given_back_;               // guarded by mu_
  std::list<std::thread> threads_;                // guarded by mu_: running requests' threads
  std::list<std::thread> finished_;               // guarded by mu_: ended, to be joined
  std::set<platform::socket_handle> on_threads_;  // guarded by mu_: their connections
  std::atomic<size_t> stalled_answer_bytes_{0};
  std::atomic<bool> giving_back_{false}, give_back_owed_{false};
  Clock::time_point next_give_back_{};  // with giving_back_ taken
  std::atomic<size_t> give_backs_{0};
};

}  // namespace quelvar::http
