/*
 * Splits an http URL into host, port and path, then sends one GET or POST through cpp-httplib and
 * copies the result into an HttpResponse. Parsing comes first, so a rejected URL ends the call
 * before a client exists. The early returns leave ok false and put a reason in error; ok turns
 * true only once a response has arrived, whatever its status.
 */
#include "platform/http_client.hpp"


#include <cerrno>
#include <chrono>
#include <cmath>
#include <httplib.h>

namespace quelvar::platform {

namespace {

struct UrlParts {
  std::string host;
  int port = 80;
  std::string path;
};

bool split_http_url(const std::string& url, UrlParts& out, std::string& error) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    error = "only http:// addresses are supported: " + url;
    return false;
  }
  size_t host_start = scheme.size();
  size_t path_start = url.find('/', host_start);
  std::string authority = url.substr(host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
  out.path = path_start == std::string::npos ? "/" : url.substr(path_start);
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon counts as the port separator only after the closing bracket, since the colons inside
  // [::1] belong to the IPv6 address.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    try {
      size_t used = 0;
      out.port = std::stoi(authority.substr(colon + 1), &used);
      // stoi stops at the first non-digit, so comparing the used count rejects "80x"; the throw
      // joins stoi's own failures in the catch below.
      if (used != authority.size() - colon - 1 || out.port <= 0 || out.port > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
      error = "invalid port in " + url;
      return false;
    }
    authority = authority.substr(0, colon);
  }
  if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  if (authority.empty()) {
    error = "no host in " + url;
    return false;
  }
  out.host = authority;
  return true;
}

void set_timeouts(httplib::Client& client, double seconds) {
  // httplib takes whole seconds plus microseconds: 2.5 becomes 2 s and 500000 us.
  auto usec = std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
  auto s = std::chrono::duration_cast<std::chrono::seconds>(usec);
  auto rest = usec - s;
  client.set_connection_timeout(s.count(), rest.count());
  client.set_read_timeout(s.count(), rest.count());
  client.set_write_timeout(s.count(), rest.count());
}

}  // namespace

HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body, double timeout_seconds) {
  HttpResponse out;
  UrlParts parts;
  if (!split_http_url(url, parts, out.error)) return out;

  httplib::Client client(parts.host, parts.port);
  set_timeouts(client, timeout_seconds);
  client.set_keep_alive(false);
  httplib::Headers hdrs;
  for (const auto& [k, v] : headers) hdrs.emplace(k, v);

  httplib::Result res{nullptr, httplib::Error::Unknown};
  if (method == "GET") res = client.Get(parts.path, hdrs);
  else if (method == "POST") res = client.Post(parts.path, hdrs, body, "");
  else {
    out.error = "unsupported method " + method;
    return out;
  }
  if (!res) {
    out.error = httplib::to_string(res.error());
    return out;
  }
  out.ok = true;
  out.status = res->status;
  out.body = res->body;
  return out;
}

}  // namespace quelvar::platform
