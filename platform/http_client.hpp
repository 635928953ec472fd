// The platform's HTTP client: plain HTTP to the helper on the loopback
// address (the launcher), and HTTP or HTTPS to services on the network (the
// time-stamp client, the revocation fetches) through the proxy the system is
// set up with. POSIX: libcurl, with http_proxy, https_proxy and no_proxy
// from the environment. Windows: WinHTTP, with the proxy of the user's
// settings (WPAD or a configuration script when they ask for one) and
// WinHTTP's automatic proxy where the system has it.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quelvar::platform {

// Why no response came back.
// `certificate`: the server's certificate was refused (not trusted here, or
// not for that name or address); `tls`: any other failure of the handshake.
enum class HttpFailure {
  none,
  bad_url,
  resolve,
  refused,
  connect_timeout,
  timeout,
  tls,
  certificate,
  reset,
  too_big,
  other
};

struct HttpResponse {
  bool ok = false;     // a response came back (whatever its status)
  int status = 0;
  std::string body;
  std::string error;   // why no response came back
  HttpFailure failure = HttpFailure::none;
};

struct HttpExchange {
  std::string method = "GET";  // GET or POST
  std::string url;             // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string user, password;  // basic authentication when `user` is not empty
  double connect_timeout_seconds = 10;
  double total_timeout_seconds = 30;  // the whole exchange, from the first byte to the last
  std::size_t max_reply_bytes = 0;    // 0: no bound
  // Through the system's proxy settings; off, every connection is direct.
  bool system_proxy = false;
  // The numeric address a direct connection goes to for the URL's host
  // (checked beforehand by the caller); empty: the name is resolved. A
  // proxy resolves the name itself. WinHTTP pins plain http only: over
  // https it connects by name (the name it sends the server), and the
  // server's certificate must then be valid for that name.
  std::string connect_to;
};

// One exchange; never throws. An https server is verified against the
// system's trusted roots (its name, or its address when the URL names one).
HttpResponse http_exchange(const HttpExchange& exchange);

// Sends `method` to `url` ("http://host[:port]/path"; plain HTTP only) with
// the given extra headers and body, directly (no proxy). `timeout_seconds`
// bounds connecting and the whole exchange.
HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body, double timeout_seconds);

}  // namespace quelvar::platform
