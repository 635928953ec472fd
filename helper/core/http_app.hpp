// The helper's HTTP application: one server on 127.0.0.1:5099, one thread per
// connection, and the guards every request passes.
//
// Order for one request: Host check (any request), CORS preflight answered
// here, then for real requests the Origin check (POST), the endpoint's rate
// limiter, the component guard, and the handler, during which the body limit
// strikes when the body is read. Every response leaves through
// helper_security_headers().
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelvar::core {

inline constexpr size_t BODY_LIMIT = 52428800;  // 50 MiB

// The body was larger than BODY_LIMIT.
class BodyTooLarge : public std::runtime_error {
 public:
  BodyTooLarge() : std::runtime_error("request body over 50 MiB") {}
};

// A request as handlers see it: headers from cpp-httplib, the body read on
// demand through the size limit.
class Request {
 public:
  Request(const httplib::Request& raw, const httplib::ContentReader* reader) : raw_(raw), reader_(reader) {}

  const httplib::Request& raw() const { return raw_; }
  std::string header(const std::string& name) const { return raw_.get_header_value(name); }

  // The whole body, owned by the request (a handler may wipe it). Throws
  // BodyTooLarge.
  std::string& body();
  // Reads and discards what is left of the body (bounded); false when the
  // body could not be read to its end.
  bool drain();

 private:
  const httplib::Request& raw_;
  const httplib::ContentReader* reader_;
  std::optional<std::string> body_;
};

using Handler = std::function<void(Request&, httplib::Response&)>;

// Guards of one endpoint.
struct EndpointGuards {
  std::string method;  // "GET" or "POST"
  std::string path;
  bool origin_check = false;
  std::string rate_key;  // empty: no rate limit
  int max_requests = 0;
  double per_seconds = 0;
  std::vector<std::string> components;  // "pkcs11", "crypto", "pdfsign"
};

// The guard table of every endpoint of the helper.
const std::vector<EndpointGuards>& ENDPOINT_GUARDS();

// Replies.
void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void send_error(httplib::Response& res, int status, const std::string& message);

// Guards as functions, so they can be tested on their own. Each returns true
// when the request may go on, or writes the refusal into `res`.
bool _origin_guard(const httplib::Request& req, httplib::Response& res);
bool _helper_rate_limit(const std::string& endpoint, int max_requests, double per_seconds, httplib::Response& res);
bool require_deps(const std::vector<std::string>& components, httplib::Response& res);
// Missing components in their fixed order (token, encryption, PDF-signing).
std::vector<std::string> missing_components(const std::vector<std::string>& components);
void helper_security_headers(const httplib::Request& req, httplib::Response& res);
void helper_file_too_large(httplib::Response& res);
bool host_allowed(const std::string& host);

namespace testing {
void reset_rate_buckets();
// Replaces the clock of the rate limiter (seconds); nullptr restores it.
void set_rate_clock(std::function<double()> clock);
}  // namespace testing

class HttpApp {
 public:
  HttpApp();
  ~HttpApp();

  // Registers the handlers of the endpoints built so far, each behind the
  // guards of its row in ENDPOINT_GUARDS(). Rows without a handler stay
  // unregistered (404).
  void install(const std::map<std::string, Handler>& handlers);

  // Binds 127.0.0.1:port; false with the socket error's text.
  bool bind(int port, std::string& error);
  // Serves until stop() or the end of the process.
  bool listen_after_bind();
  void stop();

  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::vector<std::pair<std::string, std::string>> routes_;  // (method, path)
};

}  // namespace quelvar::core
