/*
 * Runs the helper's HTTP server and puts checks in front of its endpoints. The constructor sets
 * the server-wide hooks, install() wraps the handlers as the guard table says, and then come
 * bind() and listen_after_bind(). A request has its Host checked first, then passes the guards of
 * its table row, then reaches its handler; what is left of its body is drained before the answer
 * goes out. Connection threads share the rate buckets, which a mutex protects, and routes_, which
 * is read without a lock and so must be filled before serving starts.
 */
#include "helper/core/http_app.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>

#include "platform/win_text.hpp"
#else
#include <sys/socket.h>
#endif

#include "build_settings.hpp"
#include "helper/core/config.hpp"
#include "helper/core/layers.hpp"
#include "helper/core/say.hpp"

namespace quelvar::core {

namespace {

// ---- guard table ----------------------------------------------------------------

const std::vector<EndpointGuards> kGuards = {
    {"POST", "/sign-challenge", true, "sign-challenge", 10, 60, {"pkcs11"}},
    {"POST", "/sign-pdf", true, "sign-pdf", 30, 60, {"pkcs11", "pdfsign"}},
    {"POST", "/sign-and-encrypt", true, "sign-and-encrypt", 30, 60, {"pkcs11", "pdfsign", "crypto"}},
    {"POST", "/decrypt-sign-encrypt", true, "decrypt-sign-encrypt", 30, 60, {"pkcs11", "pdfsign", "crypto"}},
    {"POST", "/encrypt", true, "encrypt", 60, 60, {"crypto"}},
    {"POST", "/decrypt", true, "decrypt", 30, 60, {"pkcs11", "crypto"}},
    {"POST", "/shutdown", true, "", 0, 0, {}},
    {"GET", "/status", false, "", 0, 0, {}},
    {"GET", "/slots", false, "", 0, 0, {}},
    {"GET", "/certs", false, "", 0, 0, {}},
};

// ---- rate limiter ---------------------------------------------------------------

std::mutex _helper_rate_lock;
// Times of the admitted requests in seconds, by rate key; touched only with _helper_rate_lock
// held.
std::map<std::string, std::vector<double>> _helper_rate_buckets;
std::function<double()> g_rate_clock;

double rate_now() {
  if (g_rate_clock) return g_rate_clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- threads ------------------------------------------------------------------

// Each accepted connection is served on a thread of its own, so token work of
// several requests runs at the same time.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool request_has_body(const httplib::Request& req) {
  // A chunked body announces no length, so the header alone counts as a body, even if it turns out
  // empty.
  if (req.has_header("Transfer-Encoding")) return true;
  auto len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

const char* plain_status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

}  // namespace

const std::vector<EndpointGuards>& ENDPOINT_GUARDS() { return kGuards; }

// ---- replies --------------------------------------------------------------------

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  // The replace handler writes U+FFFD for invalid UTF-8 in a string; the default one would throw
  // while the answer is being built.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, {{"ok", false}, {"error", message}});
}

// ---- request body -------------------------------------------------------------

namespace {
// How much of an oversized body is still read and thrown away so that the
// client, which is usually still sending, gets to read the 413 answer instead
// of a reset connection. Past this the connection is simply closed.
constexpr size_t DRAIN_LIMIT = 3 * BODY_LIMIT;

bool declared_too_large(const httplib::Request& raw) {
  auto len = raw.get_header_value("Content-Length");
  if (len.empty()) return false;
  // strtoull sets errno only on failure, so an old value has to be cleared first. A length too big
  // for the type comes back as the maximum with ERANGE.
  errno = 0;
  unsigned long long n = std::strtoull(len.c_str(), nullptr, 10);
  return errno == ERANGE || n > BODY_LIMIT;
}
}  // namespace

namespace {
// Counts the body as it arrives: past BODY_LIMIT it is too large, past
// DRAIN_LIMIT reading stops.
struct BodyMeter {
  size_t seen = 0;
  bool too_large = false;
  // Returns whether to go on reading. A body of exactly BODY_LIMIT bytes is still accepted; one
  // byte more makes it too large, but reading continues up to DRAIN_LIMIT.
  bool take(size_t n) {
    seen += n;
    too_large = too_large || seen > BODY_LIMIT;
    return seen <= DRAIN_LIMIT;
  }
};
}  // namespace

// Reads the body on first use and keeps it, because the connection can deliver it only once. Later
// calls return the same string by reference, so a caller can also change or wipe it in place.
// Throws BodyTooLarge past the limit.
std::string& Request::body() {
  if (body_) return *body_;
  std::string data;
  BodyMeter meter;
  // A declared length over the limit is enough to refuse the body, so none of it is stored while
  // it is read off.
  meter.too_large = declared_too_large(raw_);
  // A request with neither Content-Length nor Transfer-Encoding has no body
  // (RFC 9112, 6.3); the server would otherwise read until the client closes.
  if (reader_ && request_has_body(raw_)) {
    (*reader_)([&](const char* d, size_t n) {
      if (!meter.take(n)) return false;
      if (meter.too_large) {
        // The swap releases the memory already collected, which clear() would keep allocated for
        // the rest of the drain.
        std::string().swap(data);
      } else {
        data.append(d, n);
      }
      return true;
    });
  } else if (!reader_) {
    // GET routes are installed without a reader, so their text comes from the request itself.
    data = raw_.body;
  }
  if (meter.too_large) {
    body_ = std::string();  // consumed: nothing more to drain
    throw BodyTooLarge();
  }
  body_ = std::move(data);
  return *body_;
}

bool Request::drain() {
  // True means that nothing is left on the connection: body() has already run, or there was no
  // body to read.
  if (body_ || !reader_ || !request_has_body(raw_)) return true;
  BodyMeter meter;
  bool complete = (*reader_)([&](const char*, size_t n) { return meter.take(n); });
  body_ = std::string();
  return complete && meter.seen <= DRAIN_LIMIT;
}

// ---- guards -----------------------------------------------------------------------

bool host_allowed(const std::string& host) {
  // A web page under a foreign name that resolves to this machine still sends that name as Host,
  // and so is turned away. The port is required too: "localhost" alone or a missing header does
  // not match.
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

bool _origin_guard(const httplib::Request& req, httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  // A request without an Origin header goes on; the guard acts only on an origin that is stated
  // and not on the list.
  if (origin.empty() || is_allowed_origin(origin)) return true;
  send_error(res, 403, "Origen no autorizado: esta página no puede usar el helper de Quelvar.");
  return false;
}

// Sliding window: admits a request if fewer than max_requests were admitted under this key in the
// last per_seconds. With 10 per 60 the eleventh within a minute gets 429. The count is per
// endpoint, shared by all clients.
bool _helper_rate_limit(const std::string& endpoint, int max_requests, double per_seconds, httplib::Response& res) {
  const double now = rate_now();
  {
    std::lock_guard<std::mutex> lock(_helper_rate_lock);
    auto& stamps = _helper_rate_buckets[endpoint];
    // A stamp expires once it is exactly per_seconds old: one made at 0 is gone at 60, since 60 <
    // 60 is false.
    std::erase_if(stamps, [&](double t) { return !(now - t < per_seconds); });
    if (static_cast<int>(stamps.size()) < max_requests) {
      // Only admitted requests are stamped, so repeated tries while refused do not lengthen the
      // wait.
      stamps.push_back(now);
      return true;
    }
  }
  send_error(res, 429, "Demasiados intentos. Esperá 1 minuto y probá de nuevo.");
  return false;
}

// The result follows the fixed order below, not that of `components`; a name other than these
// three is ignored.
std::vector<std::string> missing_components(const std::vector<std::string>& components) {
  auto needs = [&](const char* c) { return std::find(components.begin(), components.end(), c) != components.end(); };
  std::vector<std::string> missing;
  if (needs("pkcs11") && !PKCS11_OK()) missing.push_back(std::string(PKCS11_LAYER_NAME) + " (token driver)");
  if (needs("crypto") && !CRYPTO_OK()) missing.push_back(std::string(CRYPTO_LAYER_NAME) + " (cifrado)");
  if (needs("pdfsign") && !PDFSIGN_OK()) missing.push_back(std::string(PDFSIGN_LAYER_NAME) + " (firma PDF)");
  return missing;
}

bool require_deps(const std::vector<std::string>& components, httplib::Response& res) {
  auto missing = missing_components(components);
  if (missing.empty()) return true;
  std::string joined;
  for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
  send_error(res, 503,
             "Componentes no disponibles: " + joined + ". Reinstale el helper desde " + build::WEBAPP_HOST + ".");
  return false;
}

void helper_file_too_large(httplib::Response& res) {
  send_error(res, 413, "Archivo demasiado grande. Máximo: 50 MB.");
  res.set_header("Connection", "close");
}

void helper_security_headers(const httplib::Request& req, httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  const bool allowed = is_allowed_origin(origin);
  // The preflight handler may have set this already. set_header() adds rather than replaces, and
  // browsers reject an answer with two allowed origins.
  if (allowed && !res.has_header("Access-Control-Allow-Origin")) {
    res.set_header("Access-Control-Allow-Origin", origin);
    // The answer depends on the caller's origin, so a cache must not reuse it for another one.
    res.set_header("Vary", "Origin");
  }
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  // Browsers that enforce private network access look for this in the preflight answer before a
  // public page may call a loopback address.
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

HttpApp::HttpApp() : server_(std::make_unique<httplib::Server>()) {
  auto& svr = *server_;
  svr.new_task_queue = [] { return new ThreadPerConnection(); };
  // The handlers enforce the body limit themselves, after the guards ran; the
  // server's own limit only bounds what is read of an oversized body.
  svr.set_payload_max_length(DRAIN_LIMIT);
  // Small JSON answers go out at once instead of waiting for the client's
  // delayed acknowledgement on kept-alive connections (pages poll /status).
  svr.set_tcp_nodelay(true);
  // Takes the place of the library's own socket options. On Windows the exclusive flag stops
  // another process from binding the same port; elsewhere SO_REUSEADDR lets a restarted helper
  // bind while old connections are still in TIME_WAIT.
  svr.set_socket_options([](auto sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });

  // Runs before routing, so the Host check also covers OPTIONS requests and unknown paths.
  svr.set_pre_routing_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (host_allowed(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
    send_error(res, 403, "Solicitud rechazada: el helper solo atiende pedidos dirigidos a 127.0.0.1:5099.");
    // The body of a refused request is not read here, so the connection cannot be used for another
    // request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }));

  svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    helper_security_headers(req, res);
  });

  // Last resort for what the wrapper in install() does not catch, such as a thrown object not
  // derived from std::exception. Headers set so far are dropped and the client sees only the
  // generic text.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.headers.clear();
    res.set_content(plain_status_text(500), "text/plain");
  });

  svr.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
    // Refusals written by send_error() already have a body and stay as they are; only bare status
    // codes get the plain text below.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404 || res.status == 400) {
      // A known path asked with a method it does not take.
      std::string allow;
      bool method_known = false;
      for (const auto& [method, path] : routes_) {
        if (path != req.path) continue;
        allow += (allow.empty() ? "" : ", ") + method;
        method_known = method_known || method == req.method;
      }
      // A PUT to /status collects "GET" here and becomes 405 with "GET, OPTIONS". If the method is
      // registered for the path, the status has another cause and is kept.
      if (!allow.empty() && !method_known && req.method != "OPTIONS") {
        res.status = 405;
        res.set_header("Allow", allow + ", OPTIONS");
      }
    }
    res.set_content(plain_status_text(res.status), "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

HttpApp::~HttpApp() = default;

// The guard table decides what is served: a handler whose path is not in it is never registered,
// and a row without a handler gets no route. Call it before serving starts.
void HttpApp::install(const std::map<std::string, Handler>& handlers) {
  for (const auto& g : ENDPOINT_GUARDS()) {
    auto it = handlers.find(g.path);
    if (it == handlers.end()) continue;
    Handler handler = it->second;
    routes_.emplace_back(g.method, g.path);

    auto guarded = [g, handler](const httplib::Request& raw, httplib::Response& res,
                                const httplib::ContentReader* reader) {
      Request req(raw, reader);
      // The order counts, since && stops at the first refusal. A page with a refused origin uses
      // up none of the rate allowance, while a request that fails for a missing component has
      // already used one place.
      try {
        // Each guard either lets the request on or writes its refusal.
        const bool admitted = (!g.origin_check || _origin_guard(raw, res)) &&
                              (g.rate_key.empty() || _helper_rate_limit(g.rate_key, g.max_requests, g.per_seconds, res)) &&
                              (g.components.empty() || require_deps(g.components, res));
        if (admitted) {
          try {
            handler(req, res);
          } catch (const BodyTooLarge&) {
            // Request::body() throws this from inside the handler, so handlers need no size check
            // of their own to answer 413.
            helper_file_too_large(res);
          }
        }
      } catch (const std::exception& e) {
        say(std::string("[helper] Error no controlado en ") + g.path + ": " + e.what());
        // A fresh response discards whatever the handler had half written; the failure text goes
        // to the log only.
        res = httplib::Response();
        res.status = 500;
        res.set_content(plain_status_text(500), "text/plain");
      }
      // Whatever the handler or a guard left unread is read and thrown away,
      // so that a client still sending gets the answer; a body too large even
      // for that ends the connection.
      bool drained = false;
      try {
        drained = req.drain();
      } catch (...) {
      }
      // Unread body bytes on a kept-alive connection would be taken for the start of the next
      // request, so the connection ends whenever the drain was incomplete.
      if (reader && request_has_body(raw) && (!drained || res.status == 413)) res.set_header("Connection", "close");
    };

    if (g.method == "GET") {
      server_->Get(g.path, [guarded](const httplib::Request& raw, httplib::Response& res) { guarded(raw, res, nullptr); });
    } else {
      // The reader form leaves the body on the connection until the handler asks for it, so the
      // guards decide before any of it is stored.
      server_->Post(g.path, [guarded](const httplib::Request& raw, httplib::Response& res,
                                      const httplib::ContentReader& reader) { guarded(raw, res, &reader); });
    }
  }

  // CORS preflights (and plain OPTIONS) for every registered path.
  std::map<std::string, std::string> allow_by_path;
  // Methods gather per path with a trailing separator: "GET, " plus "OPTIONS" gives "GET,
  // OPTIONS".
  for (const auto& [method, path] : routes_) allow_by_path[path] += method + ", ";
  for (const auto& [path, methods] : allow_by_path) {
    const std::string allow = methods + "OPTIONS";
    server_->Options(path, [allow](const httplib::Request& req, httplib::Response& res) {
      res.status = 204;
      // Browsers send this header with every preflight; without it the request is a plain question
      // about the allowed methods.
      if (!req.has_header("Access-Control-Request-Method")) {
        res.set_header("Allow", allow);
        return;
      }
      const std::string origin = req.get_header_value("Origin");
      if (!is_allowed_origin(origin)) return;  // no CORS headers: the browser stops here
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      // A JSON content type is outside what CORS lets a page send unasked, so the header has to be
      // allowed by name.
      res.set_header("Access-Control-Allow-Headers", "Content-Type");
    });
  }
}

bool HttpApp::bind(int port, std::string& error) {
  // Cleared so that an error left by an earlier call is not reported as the reason; if it is still
  // zero after a failure, the generic text is used.
  errno = 0;
  if (server_->bind_to_port(LISTEN_ADDRESS, port)) return true;
#ifdef _WIN32
  error = platform::win_error_text(static_cast<DWORD>(WSAGetLastError()));
#else
  error = errno ? std::strerror(errno) : "no se pudo abrir el socket";
#endif
  return false;
}

// Blocks while the server runs, so stop() has to come from another thread. Needs a bind() that
// returned true.
bool HttpApp::listen_after_bind() { return server_->listen_after_bind(); }
void HttpApp::stop() { server_->stop(); }

}  // namespace quelvar::core
