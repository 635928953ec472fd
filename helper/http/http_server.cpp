#include "helper/http/http_server.hpp"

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

enum SlotState : int { IDLE = 0, BUSY = 1, EVICTED = 2 };

// Bytes of the connection buffer: a head, or a stretch of a body.
constexpr size_t BUFFER_SIZE = 64 * 1024;
// Longest chunk-size line of a chunked body (size and extensions).
constexpr size_t MAX_CHUNK_LINE = 1024;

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
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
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
  if (req.headers.count("Host") > 1) return refuse(400);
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

struct HttpServer::ConnectionSlot {
  explicit ConnectionSlot(socket_handle s) : fd(s) {}
  socket_handle fd;
  std::atomic<int> state{IDLE};
};

// The bytes of one connection, and the body of its current request.
class HttpServer::Connection : public BodySource {
 public:
  explicit Connection(ConnectionSlot& slot) : slot_(slot), buf_(BUFFER_SIZE) {}
  ~Connection() override { OPENSSL_cleanse(buf_.data(), buf_.size()); }

  // Waits for the first byte of the next request: false when the connection
  // ended, fell idle too long or was asked to give way.
  bool wait_for_request() {
    if (pos_ < end_) return slot_.state.exchange(BUSY) != EVICTED;
    const auto deadline = Clock::now() + std::chrono::milliseconds(IDLE_TIMEOUT_MS);
    for (;;) {
      if (slot_.state.load() == EVICTED) return false;
      const int left = remaining_ms(deadline);
      if (left == 0) return false;
      const int r = platform::wait_readable(slot_.fd, std::min(left, 200));
      if (r < 0) return false;
      if (r > 0) break;
    }
    int expected = IDLE;
    return slot_.state.compare_exchange_strong(expected, BUSY);
  }

  void set_idle() { slot_.state.store(IDLE); }

  // Reads one request head. Returns its text (without the closing empty
  // line), or sets `status` to the refusal (0 with nothing to answer: the
  // client went away or was too slow).
  bool read_head(std::string& head, int& status) {
    status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(HEAD_TIMEOUT_MS);
    // Empty lines before a request line are ignored.
    size_t scanned = 0;
    for (;;) {
      while (pos_ < end_ && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
      const std::string_view data(buf_.data() + pos_, end_ - pos_);
      for (size_t i = scanned; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        // The head ends with an empty line (LF LF, or CR LF CR LF).
        size_t empty_line = std::string_view::npos;
        if (data[i - 1] == '\n') empty_line = i;
        else if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') empty_line = i - 1;
        if (empty_line == std::string_view::npos) continue;
        if (empty_line > MAX_REQUEST_HEAD) return status = 431, false;
        head.assign(data.data(), empty_line);
        pos_ += i + 1;
        return true;
      }
      scanned = data.size();
      const size_t first_lf = data.find('\n');
      if (first_lf == std::string_view::npos ? data.size() > MAX_REQUEST_LINE : first_lf > MAX_REQUEST_LINE + 1)
        return status = 414, false;
      if (data.size() > MAX_REQUEST_HEAD) return status = 431, false;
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

HttpServer::HttpServer(Dispatch dispatch, std::function<void(const RequestHead&, Response&)> finish)
    : dispatch_(std::move(dispatch)), finish_(std::move(finish)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& address, int port, std::string& error) {
  listener_ = platform::listen_tcp(address, port, error);
  return listener_ != platform::NO_SOCKET;
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listener_ != platform::NO_SOCKET) platform::shutdown_both(listener_);
}

bool HttpServer::admit(const std::shared_ptr<ConnectionSlot>& slot) {
  std::unique_lock<std::mutex> lock(mu_);
  if (slots_.size() >= MAX_CONNECTIONS) {
    // The connection that has waited longest for a request gives way; when
    // every one is busy, the newcomer is refused at once.
    bool evicted = false;
    for (auto& s : slots_) {
      int idle = IDLE;
      if (s->state.compare_exchange_strong(idle, EVICTED)) {
        platform::shutdown_both(s->fd);  // still open: its thread closes it only after release()
        evicted = true;
        break;
      }
    }
    if (evicted) slot_freed_.wait_for(lock, std::chrono::seconds(1), [&] { return slots_.size() < MAX_CONNECTIONS; });
    if (slots_.size() >= MAX_CONNECTIONS) return false;
  }
  slots_.push_back(slot);
  return true;
}

void HttpServer::release(const std::shared_ptr<ConnectionSlot>& slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots_.remove(slot);
  }
  slot_freed_.notify_all();
}

void HttpServer::refuse_busy(socket_handle s) {
  RequestHead none;
  Response res;
  res.status = 503;
  res.set_content(status_reason(503), "text/plain");
  res.set_header("Retry-After", "1");
  if (finish_) finish_(none, res);
  write_response(none, res, true, [&](const char* d, size_t n) { return platform::send_all(s, d, n); });
  platform::shutdown_send(s);
  platform::close_socket(s);
}

void HttpServer::serve() {
  while (!stopping_) {
    bool fatal = false;
    const socket_handle s = platform::accept_connection(listener_, fatal);
    if (s == platform::NO_SOCKET) {
      if (fatal || stopping_) break;
      // Out of descriptors or memory for the moment: let others finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
#ifdef _WIN32
    if (stopping_) {  // the connection stop() made to wake accept()
      platform::close_socket(s);
      break;
    }
#endif
    platform::tune_connection(s, SEND_TIMEOUT_MS);
    std::shared_ptr<ConnectionSlot> slot;
    bool admitted = false;
    try {
      slot = std::make_shared<ConnectionSlot>(s);
      admitted = admit(slot);
      if (admitted) {
        std::thread([this, slot] { run(slot); }).detach();
        continue;
      }
    } catch (...) {
      // No thread or memory to be had (process or address-space limits):
      // this one connection is refused, the helper goes on.
      if (admitted) release(slot);
    }
    try {
      refuse_busy(s);
    } catch (...) {
      platform::close_socket(s);
    }
  }
  if (listener_ != platform::NO_SOCKET) platform::close_socket(listener_);
  listener_ = platform::NO_SOCKET;
}

void HttpServer::run(std::shared_ptr<ConnectionSlot> slot) {
  try {
    Connection conn(*slot);
    auto send = [&](const char* d, size_t n) { return conn.send(d, n); };
    for (;;) {
      if (!conn.wait_for_request()) break;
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
      if (!got && refusal == 0) break;  // gone or silent: nothing to answer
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
      if (!written) break;
      if (close) {
        if (!consumed) conn.linger();
        break;
      }
      conn.finish_request();
      conn.set_idle();
    }
  } catch (...) {
    // A connection's failure (no memory for a buffer) ends that connection only.
  }
  release(slot);
  platform::shutdown_send(slot->fd);
  platform::close_socket(slot->fd);
}

}  // namespace quelvar::core
