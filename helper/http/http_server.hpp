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
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helper/http/http_app.hpp"
#include "platform/server_socket.hpp"

namespace quelvar::core {

// Connections held at once. A connection waiting for its request costs no
// thread and a few hundred bytes, so the cap is far above what the web
// application's pages use (a browser opens at most six per host) and what
// slow local clients could hold. Beyond it, the connection that has waited
// longest without sending a byte gives way; when none has, the newcomer gets
// a 503 it can read.
inline constexpr size_t MAX_CONNECTIONS = 4096;
// The request line, and the whole head (request line and header fields).
inline constexpr size_t MAX_REQUEST_LINE = 8 * 1024;
inline constexpr size_t MAX_REQUEST_HEAD = 32 * 1024;
inline constexpr size_t MAX_HEADER_FIELDS = 100;
// A connection without a request for this long is closed.
inline constexpr int IDLE_TIMEOUT_MS = 5000;
// A request head must arrive whole within this time of its first byte.
inline constexpr int HEAD_TIMEOUT_MS = 10000;
// Silence allowed while a body arrives, and the time for the whole body.
inline constexpr int BODY_READ_TIMEOUT_MS = 10000;
inline constexpr int BODY_TIMEOUT_MS = 120000;
// A send that makes no progress for this long ends the connection.
inline constexpr int SEND_TIMEOUT_MS = 30000;
// Of a body left unread, at most this much is read and thrown away, for at
// most DRAIN_TIMEOUT_MS, before the connection is closed.
inline constexpr size_t DRAIN_LIMIT = 3 * BODY_LIMIT;
inline constexpr int DRAIN_TIMEOUT_MS = 5000;

// The head of a request, parsed; `status` is 0 when it is acceptable, else
// the status of the refusal (400, 414, 431, 501, 505).
struct ParsedHead {
  int status = 0;
  RequestHead req;
};
// Parses one request head (request line and header fields, without the empty
// line that ends it). Line ends may be CRLF or LF.
ParsedHead parse_request_head(std::string_view head);

// How the body of a parsed request is framed.
struct BodyFraming {
  int status = 0;          // 0, or the refusal (400, 415, 417, 501)
  bool chunked = false;
  size_t length = 0;       // with chunked false
  bool expect_continue = false;
  bool has_body() const { return chunked || length > 0; }
};
BodyFraming body_framing(const RequestHead& req);

// Limits a test build may shorten (HELPER_TEST_IDLE_MS, HELPER_TEST_HEAD_MS,
// HELPER_TEST_MAX_CONNECTIONS; see HttpApp); the constants above otherwise.
struct ServerLimits {
  size_t max_connections = MAX_CONNECTIONS;
  int idle_ms = IDLE_TIMEOUT_MS;
  int head_ms = HEAD_TIMEOUT_MS;
};

// Where a request head stands in the bytes received so far (leading empty
// lines already skipped): not whole yet, whole (`length` bytes up to the
// empty line, `end` past it), or over a limit (`status` 414 or 431).
struct HeadScan {
  bool complete = false;
  int status = 0;
  size_t length = 0;
  size_t end = 0;
  bool ready() const { return complete || status != 0; }
};
// `scanned` is where the previous look at the same bytes stopped; it is
// moved on, so that a head arriving a byte at a time is scanned once.
HeadScan scan_head(std::string_view data, size_t& scanned);

class HttpServer {
 public:
  using Dispatch = std::function<void(Request&, Response&)>;
  // `finish` runs on every answer the server makes by itself (malformed
  // requests, 503 at the connection cap), as `dispatch` does on its own.
  HttpServer(Dispatch dispatch, std::function<void(const RequestHead&, Response&)> finish, ServerLimits limits = {});
  ~HttpServer();

  bool bind(const std::string& address, int port, std::string& error);
  // Accepts connections until stop().
  void serve();
  void stop();

 private:
  struct ConnectionSlot;
  class Connection;
  using SlotPtr = std::unique_ptr<ConnectionSlot>;
  // The event loop's steps (its thread only).
  void accept_ready(std::vector<SlotPtr>& waiting, std::vector<SlotPtr>& closing);
  bool make_room(std::vector<SlotPtr>& waiting);
  void read_ready(SlotPtr& slot);
  void hand_over(SlotPtr& slot, std::vector<SlotPtr>& closing);
  // Answers `status` at once and lets the connection drain in the loop.
  void refuse(SlotPtr& slot, int status, std::vector<SlotPtr>& closing);
  // A request's thread.
  void run(SlotPtr slot);
  // A thread gives its connection back to the loop for its next request.
  void give_back(SlotPtr slot);
  void wake();

  Dispatch dispatch_;
  std::function<void(const RequestHead&, Response&)> finish_;
  ServerLimits limits_;
  platform::socket_handle listener_ = platform::NO_SOCKET;
  platform::socket_handle wake_read_ = platform::NO_SOCKET, wake_write_ = platform::NO_SOCKET;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> busy_{0};  // connections on a request's thread
  size_t cap_ = MAX_CONNECTIONS;  // the loop's thread only
  std::chrono::steady_clock::time_point accept_pause_{};
  std::mutex mu_;
  std::vector<SlotPtr> given_back_;  // guarded by mu_
};

// The text of an answer's status line ("Not Found").
const char* status_reason(int status);

}  // namespace quelvar::core
