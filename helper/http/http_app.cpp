#include "helper/http/http_app.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "build_settings.hpp"
#include "helper/http/config.hpp"
#include "helper/http/http_server.hpp"
#include "helper/http/reply_log.hpp"
#include "helper/common/test_hooks.hpp"
#include "helper/common/log_line.hpp"
#include "platform/memory.hpp"

namespace quelvar::http {

namespace {

// ---- rate limiter ---------------------------------------------------------------

std::mutex _helper_rate_lock;
// Times, in seconds, of the admitted requests of each rate key. The key names an endpoint and not
// a client, so all callers draw on the same allowance.
std::map<std::string, std::vector<double>> _helper_rate_buckets;
std::function<double()> g_rate_clock;

// Seconds on the steady clock: setting the computer's clock back or forward
// neither holds requests back until it catches up nor lets them through early.
double rate_now() {
  if (g_rate_clock) return g_rate_clock();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void plain_answer(Response& res, int status) {
  res.status = status;
  res.set_content(status_reason(status), "text/plain");
}

}  // namespace

// ---- replies --------------------------------------------------------------------

void send_json(Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler dump()
  // would throw on such text, for example in an error message taken from elsewhere.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void send_error(Response& res, int status, const std::string& message, Reason reason) {
  // "reason": the word a page acts on, made from the failure's code.
  send_json(res, status, {{"ok", false}, {"error", message}, {"reason", reason_word(reason, status)}});
}

// ---- request body -------------------------------------------------------------

namespace {
constexpr size_t BODY_STEP_MIN = 64 * 1024;
constexpr size_t BODY_STEP_MAX = 4 * 1024 * 1024;

void wipe_string(std::string& s) {
  if (s.capacity() > 0) platform::wipe_written(s.data(), s.capacity());
  s.clear();
}

// Grows `data` to `capacity` bytes of content: a fresh buffer, the old one
// wiped before it is freed.
void grow_wiping(std::string& data, size_t used, size_t capacity) {
  std::string bigger;
  // Resized rather than reserved, because the caller reads straight into the space between `used`
  // and size().
  bigger.resize(capacity);
  std::memcpy(bigger.data(), data.data(), used);
  wipe_string(data);
  data.swap(bigger);
}
}  // namespace

Request::~Request() {
  if (body_) wipe_string(*body_);
}

std::string& Request::body() {
  // Only the first call reads from the connection; later calls return the same string. The size
  // test here is for requests built with their body at hand, which never pass through
  // read_from_source().
  if (!body_) read_from_source();
  else if (!source_ && body_->size() > BODY_LIMIT) throw BodyTooLarge();
  return *body_;
}

void Request::read_from_source() {
  body_.emplace();
  std::string& data = *body_;
  const auto announced = source_->length();
  if (announced && *announced > BODY_LIMIT) {
    consumed_ = false;  // refused before a byte of it was read
    throw BodyTooLarge();
  }
  consumed_ = false;
  try {
    source_->start();
    if (announced) {
      // One buffer of the announced size, never reallocated. Reserved, a
      // large one is address space only (a mapping of its own); it is made
      // content step by step as bytes arrive, so memory follows what was
      // received and a client that announces 50 MiB and sends a byte costs
      // one small step. Steps grow with what came (64 KiB to 4 MiB), and the
      // pages of each are asked for in one go rather than faulted in one by one.
      data.reserve(*announced);
      size_t got = 0;
      while (got < *announced) {
        if (got == data.size()) {
          const size_t step = std::clamp(got, BODY_STEP_MIN, BODY_STEP_MAX);
          const size_t next = std::min(*announced, got + step);
          if (next - got >= platform::LARGE_BLOCK) platform::prefault_for_writing(data.data() + got, next - got);
          data.resize(next);
        }
        const size_t n = source_->read(data.data() + got, data.size() - got);
        if (n == 0) throw BodyIncomplete();
        got += n;
      }
    } else {
      size_t used = 0;
      for (;;) {
        if (used == data.size()) {
          if (used > BODY_LIMIT) throw BodyTooLarge();
          grow_wiping(data, used, std::min(BODY_LIMIT + 1, std::max(2 * used, size_t(64 * 1024))));
        }
        const size_t n = source_->read(data.data() + used, data.size() - used);
        if (n == 0) break;
        used += n;
        if (used > BODY_LIMIT) throw BodyTooLarge();
      }
      data.resize(used);  // shrinking never reallocates
    }
  } catch (...) {
    wipe_string(data);
    throw;
  }
  consumed_ = true;
}

// ---- guards -----------------------------------------------------------------------

bool host_allowed(const std::string& host) {
  // The port is part of the match: "LOCALHOST:5099" passes, while "localhost" alone or an empty
  // Host does not.
  const std::string h = lower(host);
  // Built with += rather than "name" + port, which GCC 12 at -O3 (the
  // Windows build) warns about falsely (-Wrestrict).
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    std::string allowed = name;
    allowed += ':';
    allowed += std::to_string(PORT);
    if (h == allowed) return true;
  }
  return false;
}

bool _origin_guard(const RequestHead& req, Response& res) {
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty() || is_allowed_origin(origin)) return true;
  send_error(res, 403, "Origen no autorizado: esta página no puede usar el helper de Quelvar.", Reason::origin_refused);
  return false;
}

namespace {
// The refusal of a full budget, with the whole seconds until it has room
// again (at least 1, at most the window).
void send_too_many(Response& res, double wait_seconds, double per_seconds) {
  send_error(res, 429, "Demasiados intentos. Esperá 1 minuto y probá de nuevo.", Reason::rate_limited);
  res.set_header("Retry-After", std::to_string(std::clamp(static_cast<long>(std::ceil(wait_seconds)), 1L,
                                                          static_cast<long>(std::ceil(per_seconds)))));
}

// A test build may shorten every window, so that a test sees one pass.
double rate_window(double per_seconds) {
  static const double test_window = common::test_hook_number("HELPER_TEST_RATE_WINDOW_SECONDS").value_or(0);
  return test_window > 0 ? std::min(per_seconds, test_window) : per_seconds;
}
}  // namespace

bool _helper_rate_limit(const std::string& endpoint, int max_requests, double per_seconds, Response& res) {
  per_seconds = rate_window(per_seconds);
  const double now = rate_now();
  double wait_seconds = per_seconds;
  {
    std::lock_guard<std::mutex> lock(_helper_rate_lock);
    auto& stamps = _helper_rate_buckets[endpoint];
    std::erase_if(stamps, [&](double t) { return !(now - t < per_seconds); });
    if (static_cast<int>(stamps.size()) < max_requests) {
      stamps.push_back(now);
      return true;
    }
    // The budget has room again when its oldest call leaves the window.
    if (!stamps.empty()) wait_seconds = per_seconds - (now - *std::min_element(stamps.begin(), stamps.end()));
  }
  send_too_many(res, wait_seconds, per_seconds);
  return false;
}

namespace {
// Whether `endpoint`'s window is full now (nothing is recorded); when it
// is, `wait_seconds` says until when.
bool rate_budget_full(const std::string& endpoint, int max_requests, double per_seconds, double& wait_seconds) {
  per_seconds = rate_window(per_seconds);
  const double now = rate_now();
  std::lock_guard<std::mutex> lock(_helper_rate_lock);
  auto found = _helper_rate_buckets.find(endpoint);
  if (found == _helper_rate_buckets.end()) return false;
  double oldest = now;
  long in_window = 0;
  for (double t : found->second) {
    if (!(now - t < per_seconds)) continue;
    ++in_window;
    oldest = std::min(oldest, t);
  }
  wait_seconds = per_seconds - (now - oldest);
  return in_window >= max_requests;
}
}  // namespace

void helper_file_too_large(Response& res) {
  send_error(res, 413, "Archivo demasiado grande. Máximo: 50 MB.", Reason::too_large);
  res.set_header("Connection", "close");
}

void helper_security_headers(const RequestHead& req, Response& res) {
  const std::string origin = req.get_header_value("Origin");
  const bool allowed = is_allowed_origin(origin);
  if (allowed && !res.has_header("Access-Control-Allow-Origin")) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  // A page may read what the helper names its downloads, when to call again
  // after a refusal, and what a signature came to (its stamp, its level);
  // nothing else beyond the safelisted fields.
  if (allowed) {
    std::string exposed;
    for (const char* name :
         {"Content-Disposition", "Retry-After", "X-Quelvar-Stamp", "X-Quelvar-Level", "X-Quelvar-Level-Reason"}) {
      if (res.has_header(name)) exposed += (exposed.empty() ? "" : ", ") + std::string(name);
    }
    if (!exposed.empty()) res.set_header("Access-Control-Expose-Headers", exposed);
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  if (allowed) res.set_header("Access-Control-Allow-Private-Network", "true");
  res.headers.erase("Server");
}

namespace testing {
void reset_rate_buckets() {
  std::lock_guard<std::mutex> lock(_helper_rate_lock);
  _helper_rate_buckets.clear();
}
void set_rate_clock(std::function<double()> clock) { g_rate_clock = std::move(clock); }
}  // namespace testing

// ---- the application --------------------------------------------------------------

namespace {
// The server's limits; a test build may shorten the time-outs and lower the
// connection cap through the environment so that tests reach them quickly.
ServerLimits server_limits() {
  ServerLimits limits;
  auto hook = [](const char* name) { return std::min(common::test_hook_number(name).value_or(0), 1e9); };
  if (const double v = hook("HELPER_TEST_IDLE_MS"); v >= 1) limits.idle_ms = static_cast<int>(v);
  if (const double v = hook("HELPER_TEST_HEAD_MS"); v >= 1) limits.head_ms = static_cast<int>(v);
  if (const double v = hook("HELPER_TEST_MAX_CONNECTIONS"); v >= 1) limits.max_connections = static_cast<size_t>(v);
  return limits;
}
}  // namespace

HttpApp::HttpApp()
    : server_(std::make_unique<HttpServer>([this](Request& req, Response& res) { dispatch(req, res); },
                                           [](const RequestHead& req, Response& res) {
                                             helper_security_headers(req, res);
                                           },
                                           server_limits())) {}

HttpApp::~HttpApp() = default;

void HttpApp::install(std::vector<Endpoint> endpoints) { routes_ = std::move(endpoints); }

bool Request::admit(Response& res) {
  if (!admission_ || admitted_) return true;
  admitted_ = admission_(res);
  return admitted_;
}

void HttpApp::run_endpoint(const Endpoint& route, Request& req, Response& res) {
  const auto& g = route.guards;
  const RequestHead& raw = req.raw();
  try {
    // Each guard either lets the request on or writes its refusal; a refused
    // request's body is never read.
    const bool admitted = (!g.origin_check || _origin_guard(raw, res)) && (!g.ready || g.ready(res));
    if (!admitted) return;
    // The rate budget is charged by the handler once the input is checked
    // (Request::admit): a request refused on its input costs nothing, so
    // that nobody can use up the page's logins with broken requests. Callers
    // without Origin (programs on this PC) have a budget of their own.
    if (!g.rate_key.empty()) {
      const std::string key = raw.get_header_value("Origin").empty() ? g.rate_key + " (sin Origin)" : g.rate_key;
      // A full window is said at once, before a body is read.
      double wait_seconds = 0;
      if (rate_budget_full(key, g.max_requests, g.per_seconds, wait_seconds))
        return send_too_many(res, wait_seconds, rate_window(g.per_seconds));
      req.set_admission([key, &g](Response& r) { return _helper_rate_limit(key, g.max_requests, g.per_seconds, r); });
    }
    try {
      route.handler(req, res);
    } catch (const BodyTooLarge&) {
      res = Response();
      helper_file_too_large(res);
    }
  } catch (const BodyIncomplete&) {
    throw;  // the connection is broken: the server answers and closes
  } catch (const std::exception& e) {
    common::log_line(std::string("[helper] Error no controlado en ") + g.path + ": " + e.what());
    res = Response();
    plain_answer(res, 500);
  } catch (...) {
    common::log_line(std::string("[helper] Error no controlado en ") + g.path);
    res = Response();
    plain_answer(res, 500);
  }
}

void HttpApp::dispatch(Request& req, Response& res) {
  const RequestHead& raw = req.raw();
  // Pages served under another name that resolves to loopback (DNS
  // rebinding) are refused before anything else.
  if (!host_allowed(raw.get_header_value("Host"))) {
    send_error(res, 403, "Solicitud rechazada: el helper solo atiende pedidos dirigidos a 127.0.0.1:5099.",
               Reason::host_refused);
    res.set_header("Connection", "close");
  } else {
    const Endpoint* route = nullptr;
    std::string allow;
    for (const auto& r : routes_) {
      if (r.guards.path != raw.path) continue;
      allow += r.guards.method + ", ";
      if (r.guards.method == raw.method || (raw.method == "HEAD" && r.guards.method == "GET")) route = &r;
    }
    if (route) {
      run_endpoint(*route, req, res);
    } else if (allow.empty()) {
      plain_answer(res, 404);
    } else if (raw.method == "OPTIONS") {
      // CORS preflights (and plain OPTIONS) of a known path.
      res.status = 204;
      if (!raw.has_header("Access-Control-Request-Method")) {
        res.set_header("Allow", allow + "OPTIONS");
      } else {
        const std::string origin = raw.get_header_value("Origin");
        if (is_allowed_origin(origin)) {
          res.set_header("Access-Control-Allow-Origin", origin);
          res.set_header("Vary", "Origin");
          res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
          res.set_header("Access-Control-Allow-Headers", "Content-Type");
        }  // else no CORS headers: the browser stops here
      }
    } else {
      plain_answer(res, 405);
      res.set_header("Allow", allow + "OPTIONS");
    }
  }
  helper_security_headers(raw, res);
  record_reply_for_tests(raw, res);
}

bool HttpApp::bind(int port, std::string& error) { return server_->bind(LISTEN_ADDRESS, port, error); }

bool HttpApp::listen_after_bind() {
  // Blocks until the server stops, so the return value says nothing about how serving went.
  server_->serve();
  return true;
}

void HttpApp::stop() { server_->stop(); }

}  // namespace quelvar::http
