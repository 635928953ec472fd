#include "helper/http/http_server.hpp"

#include "platform/memory.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace quelvar::core {

namespace {

using Clock = std::chrono::steady_clock;
using platform::socket_handle;

// Bytes of the connection buffer: a head, or a stretch of a body.
constexpr size_t BUFFER_SIZE = 64 * 1024;
// Longest chunk-size line of a chunked body (size and extensions).
constexpr size_t MAX_CHUNK_LINE = 1024;
// What the event loop reads from a connection at once.
constexpr size_t LOOP_READ = 16 * 1024;
// A connection refused by the loop (503 at the cap, 408 for a slow head) is
// read and thrown away for this long after its answer, so that the client
// reads the answer rather than a reset; at most this many at once.
constexpr int LOOP_DRAIN_MS = 2000;
constexpr size_t LOOP_DRAIN_LIMIT = 1 << 20;
constexpr size_t MAX_DRAINING = 256;
// Sockets kept back for what else the process opens (module, files, log).
constexpr size_t RESERVED_SOCKETS = 64;

// Leading empty lines before a request line are ignored.
size_t skip_empty_lines(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && (data[i] == '\r' || data[i] == '\n')) ++i;
  return i;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_tchar(char c) {
  // strchr also finds the string's terminator: NUL is no token character.
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Comma-separated list elements of every field of that name, trimmed and
// lower case; empty elements dropped.
std::vector<std::string> list_values(const RequestHead& req, const char* name) {
  std::vector<std::string> out;
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->second;
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      auto item = trim(v.substr(start, comma - start));
      if (!item.empty()) out.push_back(lower(item));
      start = comma + 1;
    }
  }
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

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

// ---- parsing ------------------------------------------------------------------------

ParsedHead parse_request_head(std::string_view head) {
  ParsedHead out;
  auto& req = out.req;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t lf = head.find('\n', start);
    if (lf == std::string_view::npos) lf = head.size();
    std::string_view line = head.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  auto refuse = [&](int status) {
    out.status = status;
    return out;
  };
  if (lines.empty()) return refuse(400);
  const std::string_view line = lines.front();
  if (line.size() > MAX_REQUEST_LINE) return refuse(414);
  // method SP request-target SP HTTP-version, nothing else.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return refuse(400);
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse(400);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
    return refuse(400);
  if (version[5] != '1') return refuse(505);
  req.method = std::string(method);
  req.version = std::string(version);
  req.target = std::string(target);

  if (lines.size() - 1 > MAX_HEADER_FIELDS) return refuse(431);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    if (field.empty()) return refuse(400);
    if (field.front() == ' ' || field.front() == '\t') return refuse(400);  // obsolete line folding
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return refuse(400);
    const std::string_view name = field.substr(0, colon);
    if (!is_token(name)) return refuse(400);  // also a blank before the colon
    const std::string_view value = trim(field.substr(colon + 1));
    for (char c : value)
      if (c == '\0' || c == '\r' || c == '\n') return refuse(400);
    req.headers.emplace(std::string(name), std::string(value));
  }

  // Absolute form: the authority in the target stands for the Host field.
  std::string_view path_query = target;
  if (lower(target.substr(0, std::min<size_t>(7, target.size()))) == "http://") {
    std::string_view rest = target.substr(7);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    path_query = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    req.headers.erase("Host");
    req.headers.emplace("Host", std::string(authority));
  }
  // HTTP/1.1 requires exactly one Host field.
  const size_t hosts = req.headers.count("Host");
  if (hosts > 1 || (hosts == 0 && req.version == "HTTP/1.1")) return refuse(400);
  const size_t q = path_query.find('?');
  req.path = percent_decode(path_query.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(path_query.substr(q + 1));
  return out;
}

BodyFraming body_framing(const RequestHead& req) {
  BodyFraming f;
  const auto te = list_values(req, "Transfer-Encoding");
  const size_t cl_fields = req.headers.count("Content-Length");
  if (req.has_header("Transfer-Encoding")) {
    // Both framings at once is how requests get smuggled: refuse.
    if (cl_fields > 0) return f.status = 400, f;
    if (te.size() != 1 || te.front() != "chunked") return f.status = 501, f;
    f.chunked = true;
  } else if (cl_fields > 0) {
    const std::string v = req.get_header_value("Content-Length");
    if (cl_fields > 1 || v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return f.status = 400, f;
    f.length = static_cast<size_t>(std::stoull(v));
  }
  // Compressed bodies would grow past every limit once expanded.
  for (const auto& coding : list_values(req, "Content-Encoding"))
    if (coding != "identity" && f.has_body()) return f.status = 415, f;
  if (req.has_header("Expect") && req.version == "HTTP/1.1") {
    const auto expect = list_values(req, "Expect");
    if (expect.size() != 1 || expect.front() != "100-continue") return f.status = 417, f;
    f.expect_continue = f.has_body();
  }
  return f;
}

// ---- one connection ---------------------------------------------------------------

HeadScan scan_head(std::string_view data, size_t& scanned) {
  HeadScan out;
  for (size_t i = std::max<size_t>(scanned, 1); i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    // The head ends with an empty line (LF LF, or CR LF CR LF).
    size_t empty_line = std::string_view::npos;
    if (data[i - 1] == '\n') empty_line = i;
    else if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') empty_line = i - 1;
    if (empty_line == std::string_view::npos) continue;
    if (empty_line > MAX_REQUEST_HEAD) return out.status = 431, out;
    out.complete = true;
    out.length = empty_line;
    out.end = i + 1;
    return out;
  }
  scanned = data.size();
  // A request line may end in CR LF: room for the CR before its LF came.
  const size_t first_lf = data.find('\n');
  if (first_lf == std::string_view::npos ? data.size() > MAX_REQUEST_LINE + 1 : first_lf > MAX_REQUEST_LINE + 1)
    out.status = 414;
  else if (data.size() > MAX_REQUEST_HEAD)
    out.status = 431;
  return out;
}

// A connection, in the event loop while it waits for a request head, or on
// the thread of its request.
struct HttpServer::ConnectionSlot {
  explicit ConnectionSlot(socket_handle s) : fd(s) {}
  ~ConnectionSlot() { wipe(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  void wipe() {
    if (pending.capacity()) OPENSSL_cleanse(pending.data(), pending.capacity());
    pending.clear();
    scanned = 0;
  }

  socket_handle fd;
  std::string pending;  // bytes of the next request received so far
  size_t scanned = 0;   // of `pending`, looked at for the head's end
  Clock::time_point since;     // since when it waits for a request
  Clock::time_point deadline;  // the idle close, the head's time-out once it began, or the end of draining
  size_t drained = 0;          // bytes thrown away after a refusal
};

// The bytes of one connection while a thread serves its requests, and the
// body of the current one.
class HttpServer::Connection : public BodySource {
 public:
  Connection(ConnectionSlot& slot, int head_ms) : slot_(slot), buf_(BUFFER_SIZE), head_ms_(head_ms) {
    // What the event loop received: the head, and what followed it.
    const size_t n = std::min(slot.pending.size(), buf_.size());
    std::memcpy(buf_.data(), slot.pending.data(), n);
    end_ = n;
    slot.wipe();
  }
  ~Connection() override { OPENSSL_cleanse(buf_.data(), buf_.size()); }

  // Whether the bytes at hand hold the next request's whole head (or enough
  // to refuse it), so that this thread can go on without waiting.
  bool next_head_ready() {
    pos_ += skip_empty_lines(std::string_view(buf_.data() + pos_, end_ - pos_));
    size_t scanned = 0;
    return scan_head(std::string_view(buf_.data() + pos_, end_ - pos_), scanned).ready();
  }

  // Gives what is left of the stream (the start of the next request) to the
  // slot for the event loop, and wipes the buffer.
  void hand_back(std::string& pending) {
    pending.assign(buf_.data() + pos_, end_ - pos_);
    pos_ = end_ = 0;
    OPENSSL_cleanse(buf_.data(), buf_.size());
  }

  // Reads one request head. Returns its text (without the closing empty
  // line), or sets `status` to the refusal (0 with nothing to answer: the
  // client went away).
  bool read_head(std::string& head, int& status) {
    status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(head_ms_);
    size_t scanned = 0;
    for (;;) {
      const size_t skipped = skip_empty_lines(std::string_view(buf_.data() + pos_, end_ - pos_));
      if (skipped) {
        pos_ += skipped;
        scanned = 0;
      }
      const std::string_view data(buf_.data() + pos_, end_ - pos_);
      const HeadScan h = scan_head(data, scanned);
      if (h.complete) {
        head.assign(data.data(), h.length);
        pos_ += h.end;
        return true;
      }
      if (h.status) return status = h.status, false;
      // Room to read: move what is pending to the front of the buffer.
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        OPENSSL_cleanse(buf_.data() + (end_ - pos_), pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      const int left = remaining_ms(deadline);
      if (left == 0) return status = 408, false;
      const int r = platform::wait_readable(slot_.fd, left);
      if (r == 0) return status = 408, false;
      if (r < 0) return false;
      const long n = platform::receive_some(slot_.fd, buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
  }

  // ---- the body of the current request ----

  void begin_body(const BodyFraming& framing) {
    framing_ = framing;
    left_in_chunk_ = 0;
    chunk_open_ = false;
    body_ended_ = !framing.has_body();
    remaining_ = framing.chunked ? 0 : framing.length;
    continue_sent_ = false;
    body_deadline_ = Clock::now() + std::chrono::milliseconds(BODY_TIMEOUT_MS);
  }
  bool body_ended() const { return body_ended_; }

  std::optional<size_t> length() const override {
    if (framing_.chunked) return std::nullopt;
    return framing_.length;
  }

  void start() override {
    if (framing_.expect_continue && !continue_sent_) {
      continue_sent_ = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!platform::send_all(slot_.fd, kContinue, sizeof kContinue - 1)) throw BodyIncomplete();
    }
  }

  size_t read(char* dst, size_t n) override {
    if (body_ended_ || n == 0) return 0;
    if (!framing_.chunked) {
      const size_t got = take(dst, std::min(n, remaining_));
      remaining_ -= got;
      if (remaining_ == 0) body_ended_ = true;
      return got;
    }
    if (left_in_chunk_ == 0) {
      if (chunk_open_) expect_line_end();
      left_in_chunk_ = chunk_size();
      chunk_open_ = true;
      if (left_in_chunk_ == 0) {
        skip_trailers();
        body_ended_ = true;
        return 0;
      }
    }
    const size_t got = take(dst, std::min(n, left_in_chunk_));
    left_in_chunk_ -= got;
    return got;
  }

  // Sends bytes of the answer; false when the client is gone.
  bool send(const char* data, size_t n) { return platform::send_all(slot_.fd, data, n); }

  // Wipes what the request left in the buffer and keeps what follows it (a
  // pipelined request) at the front.
  void finish_request() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      OPENSSL_cleanse(buf_.data() + (end_ - pos_), pos_);
      end_ -= pos_;
      pos_ = 0;
    }
  }

  // Ends the connection after an answer while the client may still be
  // sending: no more answers, the rest of the stream is read and thrown away
  // for a bounded time, then the socket closes. Nothing of it is parsed.
  void linger() {
    platform::shutdown_send(slot_.fd);
    const auto deadline = Clock::now() + std::chrono::milliseconds(DRAIN_TIMEOUT_MS);
    size_t total = 0;
    while (total < DRAIN_LIMIT) {
      const int left = remaining_ms(deadline);
      if (left == 0 || platform::wait_readable(slot_.fd, std::min(left, 1000)) <= 0) break;
      const long n = platform::receive_some(slot_.fd, buf_.data(), buf_.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    pos_ = end_ = 0;
    OPENSSL_cleanse(buf_.data(), buf_.size());
  }

 private:
  // Makes at least one more byte available in the buffer.
  void fill() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == buf_.size()) finish_request();
    const int left = std::min(remaining_ms(body_deadline_), BODY_READ_TIMEOUT_MS);
    if (left == 0 || platform::wait_readable(slot_.fd, left) <= 0) throw BodyIncomplete();
    const long n = platform::receive_some(slot_.fd, buf_.data() + end_, buf_.size() - end_);
    if (n <= 0) throw BodyIncomplete();
    end_ += static_cast<size_t>(n);
  }

  // Body bytes: first what the buffer holds, then straight from the socket
  // into the caller's memory for large reads.
  size_t take(char* dst, size_t n) {
    if (pos_ < end_) {
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      OPENSSL_cleanse(buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (n >= buf_.size() / 2) {
      const int left = std::min(remaining_ms(body_deadline_), BODY_READ_TIMEOUT_MS);
      if (left == 0 || platform::wait_readable(slot_.fd, left) <= 0) throw BodyIncomplete();
      const long r = platform::receive_some(slot_.fd, dst, n);
      if (r <= 0) throw BodyIncomplete();
      return static_cast<size_t>(r);
    }
    fill();
    return take(dst, n);
  }

  char next_byte() {
    if (pos_ == end_) fill();
    return buf_[pos_++];
  }

  // One line of chunk framing, without its line end.
  std::string framing_line(size_t limit) {
    std::string line;
    for (;;) {
      char c = next_byte();
      if (c == '\n') break;
      if (line.size() > limit) throw BodyIncomplete();  // room for the CR
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  void expect_line_end() {
    if (!framing_line(0).empty()) throw BodyIncomplete();
  }

  size_t chunk_size() {
    const std::string line = framing_line(MAX_CHUNK_LINE);
    const std::string_view size = trim(std::string_view(line).substr(0, line.find(';')));
    if (size.empty() || size.size() > 15) throw BodyIncomplete();
    size_t v = 0;
    for (char c : size) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) throw BodyIncomplete();
      v = v * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return v;
  }

  void skip_trailers() {
    size_t total = 0;
    for (;;) {
      const std::string line = framing_line(MAX_REQUEST_HEAD);
      if (line.empty()) return;
      total += line.size();
      if (total > MAX_REQUEST_HEAD) throw BodyIncomplete();
    }
  }

  ConnectionSlot& slot_;
  std::vector<char> buf_;
  int head_ms_;
  size_t pos_ = 0, end_ = 0;
  BodyFraming framing_;
  size_t remaining_ = 0;
  size_t left_in_chunk_ = 0;
  bool chunk_open_ = false;
  bool body_ended_ = true;
  bool continue_sent_ = false;
  Clock::time_point body_deadline_;
};

// ---- answers --------------------------------------------------------------------------

namespace {

bool header_safe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

bool is_framing_header(const std::string& name) {
  const std::string n = lower(name);
  return n == "connection" || n == "keep-alive" || n == "content-length" || n == "transfer-encoding" ||
         n == "server";
}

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

}  // namespace

// ---- the server -----------------------------------------------------------------------

HttpServer::HttpServer(Dispatch dispatch, std::function<void(const RequestHead&, Response&)> finish,
                       ServerLimits limits)
    : dispatch_(std::move(dispatch)), finish_(std::move(finish)), limits_(limits) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& address, int port, std::string& error) {
  listener_ = platform::listen_tcp(address, port, error);
  return listener_ != platform::NO_SOCKET;
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listener_ != platform::NO_SOCKET) platform::shutdown_both(listener_);
  wake();
}

void HttpServer::wake() {
  if (wake_write_ == platform::NO_SOCKET) return;
  const char c = 1;
  (void)platform::send_all(wake_write_, &c, 1);
}

namespace {
void close_connection(socket_handle fd) {
  platform::shutdown_both(fd);
  platform::close_socket(fd);
}
}  // namespace

void HttpServer::refuse(SlotPtr& slot, int status, std::vector<SlotPtr>& closing) {
  RequestHead none;
  Response res;
  res.status = status;
  res.set_content(status_reason(status), "text/plain");
  if (status == 503) res.set_header("Retry-After", "1");
  if (finish_) finish_(none, res);
  std::string out;
  write_response(none, res, true, [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
  // A few hundred bytes into an empty send buffer: this does not block.
  (void)platform::send_all(slot->fd, out.data(), out.size());
  platform::shutdown_send(slot->fd);
  slot->wipe();
  slot->deadline = Clock::now() + std::chrono::milliseconds(LOOP_DRAIN_MS);
  slot->drained = 0;
  if (closing.size() < MAX_DRAINING) {
    closing.push_back(std::move(slot));
  } else {
    platform::close_socket(slot->fd);
    slot.reset();
  }
}

// At the cap: the connection that has waited longest without sending a byte
// of a request closes. One whose request is already in its socket is never
// chosen, so no request that was sent goes unanswered.
bool HttpServer::make_room(std::vector<SlotPtr>& waiting) {
  std::vector<SlotPtr*> idle;
  for (auto& s : waiting)
    if (s && s->pending.empty()) idle.push_back(&s);
  std::sort(idle.begin(), idle.end(), [](const SlotPtr* a, const SlotPtr* b) { return (*a)->since < (*b)->since; });
  for (SlotPtr* s : idle) {
    // Bytes waiting in its socket are a request on its way: it stays.
    if (platform::wait_readable((*s)->fd, 0) != 0) continue;
    close_connection((*s)->fd);
    s->reset();
    return true;
  }
  return false;
}

void HttpServer::accept_ready(std::vector<SlotPtr>& waiting, std::vector<SlotPtr>& closing) {
  // Several at once when a burst arrives; the listener is asked again before
  // each further accept, so none of them blocks.
  for (int k = 0; k < 64; ++k) {
    if (k > 0 && platform::wait_readable(listener_, 0) <= 0) return;
    bool fatal = false;
    const socket_handle s = platform::accept_connection(listener_, fatal);
    if (s == platform::NO_SOCKET) {
      if (fatal) stopping_ = true;
      else accept_pause_ = Clock::now() + std::chrono::milliseconds(20);  // out of descriptors for the moment
      return;
    }
    if (stopping_) {  // on Windows, the connection stop() made to wake the listener
      platform::close_socket(s);
      return;
    }
    platform::tune_connection(s, SEND_TIMEOUT_MS);
    SlotPtr slot;
    try {
      slot = std::make_unique<ConnectionSlot>(s);
    } catch (...) {
      platform::close_socket(s);
      continue;
    }
    const auto now = Clock::now();
    slot->since = now;
    slot->deadline = now + std::chrono::milliseconds(limits_.idle_ms);
    size_t held = busy_.load() + closing.size();
    for (const auto& w : waiting) held += w ? 1u : 0u;
    if (held >= cap_ && !make_room(waiting)) {
      refuse(slot, 503, closing);
      continue;
    }
    try {
      waiting.push_back(std::move(slot));
    } catch (...) {
      if (slot) close_connection(slot->fd);
    }
  }
}

// Never inlined: its buffer lies below the loop's frame, where the stack
// wipe before each wait reaches it.
[[gnu::noinline]] void HttpServer::read_ready(SlotPtr& slot) {
  char buf[LOOP_READ];
  const long n = platform::receive_some(slot->fd, buf, sizeof buf);
  if (n <= 0) {
    close_connection(slot->fd);
    slot.reset();
    return;
  }
  std::string_view got(buf, static_cast<size_t>(n));
  if (slot->pending.empty()) {
    got.remove_prefix(skip_empty_lines(got));
    // The first byte of a request: from now on the head has its own time.
    if (!got.empty()) slot->deadline = Clock::now() + std::chrono::milliseconds(limits_.head_ms);
  }
  try {
    if (slot->pending.capacity() < 1024) slot->pending.reserve(1024);
    slot->pending.append(got.data(), got.size());
  } catch (...) {
    OPENSSL_cleanse(buf, sizeof buf);
    close_connection(slot->fd);
    slot.reset();
    return;
  }
  OPENSSL_cleanse(buf, static_cast<size_t>(n));
}

void HttpServer::hand_over(SlotPtr& slot, std::vector<SlotPtr>& closing) {
  ++busy_;
  ConnectionSlot* raw = slot.release();
  try {
    std::thread([this, raw] {
      run(SlotPtr(raw));
      // Everything the request's handling put on this thread's stack lay in
      // frames below this one: none of it stays in the stack that the
      // system keeps for its next thread.
      platform::wipe_unused_stack();
    }).detach();
  } catch (...) {
    // No thread to be had (process or address-space limits): this one
    // request is refused, the helper goes on.
    --busy_;
    slot.reset(raw);
    refuse(slot, 503, closing);
  }
}

void HttpServer::give_back(SlotPtr slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    given_back_.push_back(std::move(slot));
    --busy_;
  }
  wake();
}

void HttpServer::serve() {
  const size_t sockets = platform::raise_socket_limit();
  cap_ = limits_.max_connections;
  if (sockets != SIZE_MAX && sockets < cap_ + RESERVED_SOCKETS)
    cap_ = sockets > 2 * RESERVED_SOCKETS ? sockets - RESERVED_SOCKETS : RESERVED_SOCKETS;
  // Without a wake-up pair the loop looks for given-back connections often.
  if (!platform::socket_pair(wake_read_, wake_write_)) wake_read_ = wake_write_ = platform::NO_SOCKET;

  std::vector<SlotPtr> waiting, closing;
  std::vector<platform::Readiness> ready;
  auto drop_closed = [](std::vector<SlotPtr>& v) { std::erase_if(v, [](const SlotPtr& p) { return !p; }); };
  while (!stopping_) {
    try {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& s : given_back_) waiting.push_back(std::move(s));
        given_back_.clear();
      }
      // Time-outs: an idle connection closes, a head too slow gets 408, a
      // refused one has drained long enough.
      auto now = Clock::now();
      for (auto& s : waiting) {
        if (!s) continue;
        if (now < s->deadline) {
          // A head given back whole by its thread, or completed by the loop.
          size_t scanned = s->scanned;
          if (!s->pending.empty() && scan_head(s->pending, scanned).ready()) hand_over(s, closing);
          else s->scanned = scanned;
          continue;
        }
        if (s->pending.empty()) {
          close_connection(s->fd);
          s.reset();
        } else {
          refuse(s, 408, closing);
        }
      }
      for (auto& s : closing) {
        if (s && now >= s->deadline) {
          platform::close_socket(s->fd);
          s.reset();
        }
      }
      drop_closed(waiting);
      drop_closed(closing);

      auto next = now + std::chrono::milliseconds(wake_read_ == platform::NO_SOCKET ? 50 : 1000);
      for (const auto& s : waiting) next = std::min(next, s->deadline);
      for (const auto& s : closing) next = std::min(next, s->deadline);
      ready.clear();
      ready.push_back({wake_read_, false});
      const bool listening = now >= accept_pause_;
      ready.push_back({listening ? listener_ : platform::NO_SOCKET, false});
      for (const auto& s : waiting) ready.push_back({s->fd, false});
      for (const auto& s : closing) ready.push_back({s->fd, false});
      if (!listening) next = std::min(next, accept_pause_);
      const int timeout = remaining_ms(next) + 1;
      // The loop waits with nothing of the bytes it read on its stack: the
      // steps that handled them (reads, scans, hand-overs, the loader's own
      // saves on a library function's first call) ran in frames below this.
      platform::wipe_unused_stack();
      const int r = platform::wait_any_readable(ready, timeout);
      if (stopping_) break;
      if (r < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (r == 0) continue;

      if (ready[0].ready) {
        char drain[256];
        (void)platform::receive_some(wake_read_, drain, sizeof drain);
      }
      const size_t w0 = 2, c0 = 2 + waiting.size(), n_closing = closing.size();
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (!ready[w0 + i].ready) continue;
        read_ready(waiting[i]);
        if (!waiting[i]) continue;
        if (scan_head(waiting[i]->pending, waiting[i]->scanned).ready()) hand_over(waiting[i], closing);
      }
      for (size_t i = 0; i < n_closing; ++i) {
        auto& s = closing[i];
        if (!s || !ready[c0 + i].ready) continue;
        char sink[LOOP_READ];
        const long n = platform::receive_some(s->fd, sink, sizeof sink);
        OPENSSL_cleanse(sink, sizeof sink);
        s->drained += n > 0 ? static_cast<size_t>(n) : 0;
        if (n <= 0 || s->drained > LOOP_DRAIN_LIMIT) {
          platform::close_socket(s->fd);
          s.reset();
        }
      }
      drop_closed(waiting);
      drop_closed(closing);
      if (ready[1].ready) accept_ready(waiting, closing);
    } catch (...) {
      // Out of memory for the loop's own lists: let the requests in flight
      // finish and try again.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (auto& s : waiting)
    if (s) close_connection(s->fd);
  for (auto& s : closing)
    if (s) platform::close_socket(s->fd);
  if (listener_ != platform::NO_SOCKET) platform::close_socket(listener_);
  listener_ = platform::NO_SOCKET;
  // The wake-up pair stays open: a request's thread may still wake it.
}

// Never inlined into its thread's function, which wipes the stack below it.
[[gnu::noinline]] void HttpServer::run(SlotPtr slot) {
  bool keep = false;
  try {
    Connection conn(*slot, limits_.head_ms);
    auto send = [&](const char* d, size_t n) { return conn.send(d, n); };
    for (;;) {
      std::string head;
      int refusal = 0;
      const bool got = conn.read_head(head, refusal);
      ParsedHead parsed;
      BodyFraming framing;
      if (got) {
        parsed = parse_request_head(head);
        OPENSSL_cleanse(head.data(), head.size());
        refusal = parsed.status;
        if (!refusal) {
          framing = body_framing(parsed.req);
          refusal = framing.status;
        }
      }
      if (!got && refusal == 0) break;  // gone: nothing to answer
      RequestHead& raw = parsed.req;

      if (refusal) {
        Response res;
        res.status = refusal;
        res.set_content(status_reason(refusal), "text/plain");
        if (finish_) finish_(raw, res);
        write_response(raw, res, true, send);
        conn.linger();
        break;
      }

      conn.begin_body(framing);
      Response res;
      bool close = raw.version == "HTTP/1.0";
      for (const auto& token : list_values(raw, "Connection")) close = close || token == "close";
      std::vector<std::function<void()>> after;
      bool consumed = true;
      {
        Request req(raw, conn);
        req.set_body_consumed(!framing.has_body());
        try {
          dispatch_(req, res);
        } catch (const BodyIncomplete&) {
          res = Response();
          res.status = 400;
          res.set_content(status_reason(400), "text/plain");
          if (finish_) finish_(raw, res);
          close = true;
        } catch (...) {
          res = Response();
          res.status = 500;
          res.set_content(status_reason(500), "text/plain");
          if (finish_) finish_(raw, res);
          close = true;
        }
        consumed = conn.body_ended();
        after.swap(req.after_response_steps());
      }  // the request's body is wiped here
      if (res.status == -1) res.status = 200;  // a handler that only set content
      if (res.is_stream()) close = true;
      close = close || !consumed || wants_close(res) || stopping_;
      const bool written = write_response(raw, res, close, send);
      for (auto& step : after) {
        try {
          step();
        } catch (...) {
        }
      }
      // A large body (and what was parsed from it) leaves free memory in the
      // heaps that the system would otherwise not get back; the answer has
      // left, so nobody waits for this.
      if (framing.chunked || framing.length >= platform::LARGE_BLOCK) {
        res = Response();
        platform::give_back_free_memory();
      }
      if (!written) break;
      if (close) {
        if (!consumed) conn.linger();
        break;
      }
      conn.finish_request();
      // The next request waits in the event loop unless its head is here.
      if (!conn.next_head_ready()) {
        conn.hand_back(slot->pending);
        keep = true;
        break;
      }
    }
  } catch (...) {
    // A connection's failure (no memory for a buffer) ends that connection only.
  }
  if (keep && !stopping_) {
    try {
      const auto now = Clock::now();
      slot->since = now;
      slot->scanned = 0;
      slot->deadline = now + std::chrono::milliseconds(slot->pending.empty() ? limits_.idle_ms : limits_.head_ms);
      give_back(std::move(slot));
      return;
    } catch (...) {
    }
  }
  --busy_;
  if (slot) {
    platform::shutdown_send(slot->fd);
    platform::close_socket(slot->fd);
  }
}

}  // namespace quelvar::core
