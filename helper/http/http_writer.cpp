// Answers on the wire: the status line, the fields the handler set (minus
// the framing ones, which are the server's own), and the body, whole or from
// its provider.
#include "helper/http/http_writer.hpp"

#include "helper/http/http_wire.hpp"

namespace quelvar::http {

using namespace wire;

const char* status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 206: return "Partial Content";
    case 401: return "Unauthorized";
    case 409: return "Conflict";
    case 502: return "Bad Gateway";
    default: return status < 400 ? "OK" : "Error";
  }
}

namespace {

bool header_safe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

bool is_framing_header(const std::string& name) {
  const std::string n = lower(name);
  return n == "connection" || n == "keep-alive" || n == "content-length" || n == "transfer-encoding" || n == "server";
}

}  // namespace

bool wants_close(const Response& res) {
  auto range = res.headers.equal_range("Connection");
  for (auto it = range.first; it != range.second; ++it)
    if (lower(it->second).find("close") != std::string::npos) return true;
  return false;
}

// Writes the answer. The framing fields are the server's own: one
// Content-Length, one "Connection: close" when the connection ends, never a
// Keep-Alive field.
bool write_response(const RequestHead& req, Response& res, bool close,
                    const std::function<bool(const char*, size_t)>& send) {
  const bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  const bool head_only = req.method == "HEAD";
  const bool provider = res.has_provider();
  // A stream has no length; the end of the connection marks its end.
  const bool until_close = res.is_stream();
  const size_t length = provider ? res.provider_length() : res.body.size();

  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + status_reason(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (is_framing_header(name) || !header_safe(name) || !header_safe(value)) continue;
    out += name + ": " + value + "\r\n";
  }
  if (!no_body && !until_close) out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (no_body || head_only) return send(out.data(), out.size());
  if (!provider) {
    if (res.body.size() <= 16 * 1024) {
      out += res.body;
      return send(out.data(), out.size());
    }
    return send(out.data(), out.size()) && send(res.body.data(), res.body.size());
  }
  if (!send(out.data(), out.size())) return false;

  bool ok = true, done = false;
  size_t offset = 0;
  DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    if (!ok) return false;
    if (!until_close && offset + n > length) n = length - offset;  // never more than announced
    ok = send(d, n);
    offset += n;
    return ok;
  };
  sink.is_writable = [&] { return ok; };
  sink.done = [&] { done = true; };
  while (ok && !done && (until_close || offset < length)) {
    const size_t before = offset;
    if (!res.provide(offset, until_close ? 0 : length - offset, sink)) return false;
    if (!until_close && offset == before && !done) return false;  // a provider that gives nothing
  }
  if (!ok) return false;
  res.set_provider_success(until_close || offset == length);
  return until_close || offset == length;
}

}  // namespace quelvar::http
