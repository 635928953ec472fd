// The helper's HTTP application: one server on 127.0.0.1:5099 (our own,
// http_server.hpp: one event loop for request heads, a thread per request), and the guards
// every request passes.
//
// Order for one request: Host check (any request), CORS preflight answered
// here, then for real requests the Origin check (POST), the endpoint's rate
// limiter, the application's own guard (the layers the endpoint needs,
// app/endpoints.hpp), and the handler, during which the body limit
// strikes when the body is read. Every response leaves through
// helper_security_headers().
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helper/common/error.hpp"
#include "helper/http/http_message.hpp"

namespace quelvar::http {

inline constexpr size_t BODY_LIMIT = 52428800;  // 50 MiB

// The body was larger than BODY_LIMIT.
class BodyTooLarge : public Error {
 public:
  BodyTooLarge() : Error(Reason::too_large, "request body over 50 MiB") {}
  std::string_view kind() const noexcept override { return "BodyTooLarge"; }
};

// The body could not be read to its end: the client went away, fell silent,
// or sent a malformed chunked body. The connection is closed.
class BodyIncomplete : public Error {
 public:
  BodyIncomplete() : Error("request body incomplete") {}
  std::string_view kind() const noexcept override { return "BodyIncomplete"; }
};

// Where a request's body comes from: the connection it arrives on.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The announced Content-Length; nullopt for a chunked body.
  virtual std::optional<size_t> length() const = 0;
  // Called once before the first read (answers "Expect: 100-continue").
  virtual void start() {}
  // Up to n bytes of the body into dst; 0 once the body has ended. Throws
  // BodyIncomplete.
  virtual size_t read(char* dst, size_t n) = 0;
};

// A request as handlers see it: the head, and the body read on demand
// through the size limit.
class Request {
 public:
  // A request whose body is still on its connection.
  Request(const RequestHead& raw, BodySource& source) : raw_(raw), source_(&source) {}
  // A request whose whole body is at hand (tests and fuzzing); it is wiped
  // with the request.
  Request(const RequestHead& raw, std::string body) : raw_(raw), body_(std::move(body)) {}
  // The body is wiped, whatever the handler did with it.
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const RequestHead& raw() const { return raw_; }
  std::string header(const std::string& name) const { return raw_.get_header_value(name); }

  // The whole body, owned by the request (a handler may wipe it). A body of
  // announced length is held in one buffer of exactly that size, never
  // reallocated; a chunked body grows into fresh buffers, each old one wiped.
  // Throws BodyTooLarge (over BODY_LIMIT, announced or while reading) and
  // BodyIncomplete.
  std::string& body();

  // Whether the body was read to its end (true for a request without body):
  // only then can the connection carry another request.
  bool body_consumed() const { return consumed_; }
  void set_body_consumed(bool consumed) { consumed_ = consumed; }

  // Charges the endpoint's rate budget: the handler calls it once its input
  // is checked, right before it uses the token or the PDF engine, so that
  // refused input costs no budget. False with the 429 written into `res`;
  // true without a budget (an endpoint without one, tests). Charged once
  // however often it is called.
  bool admit(Response& res);
  void set_admission(std::function<bool(Response&)> gate) { admission_ = std::move(gate); }

  // Runs once the answer has been written to the connection.
  void after_response(std::function<void()> step) { after_response_.push_back(std::move(step)); }
  std::vector<std::function<void()>>& after_response_steps() { return after_response_; }

 private:
  void read_from_source();

  const RequestHead& raw_;
  BodySource* source_ = nullptr;
  std::optional<std::string> body_;
  bool consumed_ = true;
  std::function<bool(Response&)> admission_;
  bool admitted_ = false;
  std::vector<std::function<void()>> after_response_;
};

using Handler = std::function<void(Request&, Response&)>;

// Guards of one endpoint.
struct EndpointGuards {
  std::string method;  // "GET" or "POST"
  std::string path;
  bool origin_check = false;
  std::string rate_key;  // empty: no rate limit
  int max_requests = 0;
  double per_seconds = 0;
  // The application's own guard, the last before the handler: true when the
  // request may go on, or it writes its refusal. Empty: none.
  std::function<bool(Response&)> ready;
};

// One endpoint as the application registers it.
struct Endpoint {
  EndpointGuards guards;
  Handler handler;
};

// Replies.
void send_json(Response& res, int status, const nlohmann::ordered_json& body);
// {"ok": false, "error": message, "reason"}: the reason is the code's word,
// or for `unknown` the status's (reason_word).
void send_error(Response& res, int status, const std::string& message, Reason reason = Reason::unknown);

// Guards as functions, so they can be tested on their own. Each returns true
// when the request may go on, or writes the refusal into `res`.
bool _origin_guard(const RequestHead& req, Response& res);
bool _helper_rate_limit(const std::string& endpoint, int max_requests, double per_seconds, Response& res);
void helper_security_headers(const RequestHead& req, Response& res);
void helper_file_too_large(Response& res);
bool host_allowed(const std::string& host);

namespace testing {
void reset_rate_buckets();
// Replaces the clock of the rate limiter (seconds); nullptr restores it.
void set_rate_clock(std::function<double()> clock);
}  // namespace testing

class HttpServer;

class HttpApp {
 public:
  HttpApp();
  ~HttpApp();

  // Registers the endpoints, each behind its guards; any other path is
  // answered 404.
  void install(std::vector<Endpoint> endpoints);

  // One request, head read and body still unread: Host check, routing,
  // preflight, guards, handler, and the after-response step.
  void dispatch(Request& req, Response& res);

  // Binds 127.0.0.1:port; false with the socket error's text.
  bool bind(int port, std::string& error);
  // Serves until stop() or the end of the process.
  bool listen_after_bind();
  void stop();

 private:
  void run_endpoint(const Endpoint& route, Request& req, Response& res);

  std::vector<Endpoint> routes_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace quelvar::http
