// The helper's HTTP/1.1 server: one accepting thread, one thread per
// connection up to MAX_CONNECTIONS, strict request heads with size and time
// limits, Content-Length and chunked bodies, keep-alive with answers in the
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
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "helper/http/http_app.hpp"
#include "platform/server_socket.hpp"

namespace quelvar::core {

// Connections served at once. The web application's pages poll /status and
// upload one document at a time; a browser opens at most six connections per
// host. Beyond the cap, the connection that has waited longest without a
// request gives way; when none is idle, the newcomer gets 503.
inline constexpr size_t MAX_CONNECTIONS = 64;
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

class HttpServer {
 public:
  using Dispatch = std::function<void(Request&, Response&)>;
  // `finish` runs on every answer the server makes by itself (malformed
  // requests, 503 at the connection cap), as `dispatch` does on its own.
  HttpServer(Dispatch dispatch, std::function<void(const RequestHead&, Response&)> finish);
  ~HttpServer();

  bool bind(const std::string& address, int port, std::string& error);
  // Accepts connections until stop().
  void serve();
  void stop();

 private:
  struct ConnectionSlot;
  class Connection;
  bool admit(const std::shared_ptr<ConnectionSlot>& slot);
  void release(const std::shared_ptr<ConnectionSlot>& slot);
  void refuse_busy(platform::socket_handle s);
  void run(std::shared_ptr<ConnectionSlot> slot);

  Dispatch dispatch_;
  std::function<void(const RequestHead&, Response&)> finish_;
  platform::socket_handle listener_ = platform::NO_SOCKET;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable slot_freed_;
  std::list<std::shared_ptr<ConnectionSlot>> slots_;  // oldest first
};

// The text of an answer's status line ("Not Found").
const char* status_reason(int status);

}  // namespace quelvar::core
