// The HTTP server's request framing, which every web page reaches. The
// input's first byte picks the way in:
//   even  the rest is what a connection received: scan_head over it in one
//         look and again in pieces (the second byte sets their size), then
//         parse_request_head and body_framing on the head it found;
//   odd   the rest is a chunked body behind a fixed head (with a
//         Content-Length as well when the second byte's low bit is set),
//         sent to a real server on the loopback address whose handler
//         reads the whole body.
// Checks: a scan never reaches past its input and finds the same head
// whether the bytes come at once or in pieces (in pieces it may refuse
// early only a head the parser refuses too); a head is never accepted
// with two framings (Content-Length and Transfer-Encoding), on its own or
// on the wire; a chunked body never gives more bytes than were sent, nor
// bytes that were not sent, in their order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "helper/http/http_app.hpp"
#include "helper/http/http_server.hpp"

namespace {

using namespace quelvar::http;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

void check_head(std::string_view data, size_t piece) {
  // The server skips empty lines in front of a request before it scans.
  while (!data.empty() && (data.front() == '\n' || data.substr(0, 2) == "\r\n"))
    data.remove_prefix(data.front() == '\n' ? 1 : 2);
  size_t scanned = 0;
  const HeadScan whole = scan_head(data, scanned);
  if (whole.complete && (whole.length > whole.end || whole.end > data.size()))
    finding("a head scan reaches past its input");
  if (scanned > data.size()) finding("a head scan moved past its input");

  // The same bytes arriving in pieces.
  size_t seen = 0;
  scanned = 0;
  HeadScan step;
  while (seen < data.size()) {
    seen = std::min(data.size(), seen + piece);
    step = scan_head(data.substr(0, seen), scanned);
    if (step.ready()) break;
  }
  if (step.complete && whole.complete && (step.length != whole.length || step.end != whole.end))
    finding("a head scanned in pieces differs from the same head scanned at once");
  if (step.complete && !whole.complete) finding("a head found in pieces but not at once");
  if (!whole.complete) return;

  const ParsedHead parsed = parse_request_head(data.substr(0, whole.length));
  // A scan in pieces may refuse a head early, from its first bytes: only a
  // head the parser refuses as well.
  if (!step.complete && (step.status == 0 || parsed.status == 0)) finding("a head refused in pieces is accepted whole");
  if (parsed.status != 0) return;
  const BodyFraming f = body_framing(parsed.req);
  if (f.status != 0) return;
  if (parsed.req.has_header("Transfer-Encoding") && parsed.req.headers.count("Content-Length") > 0)
    finding("a head with Content-Length and Transfer-Encoding was accepted");
  if (f.chunked && f.length != 0) finding("a chunked body with a length");
  if (f.chunked != parsed.req.has_header("Transfer-Encoding")) finding("chunked without Transfer-Encoding");
}

// ---- the chunked decoder, on the wire ----

struct WireServer {
  std::mutex m;
  std::string body;      // what the handler read
  bool read_ok = false;  // the body ended as its framing says
  bool dispatched = false;
  int port = 0;
  std::unique_ptr<HttpServer> server;
  std::thread thread;

  WireServer() {
    server = std::make_unique<HttpServer>(
        [this](Request& req, Response& res) {
          std::lock_guard<std::mutex> lock(m);
          dispatched = true;
          try {
            body = req.body();
            read_ok = true;
          } catch (...) {
            read_ok = false;
          }
          res.status = 200;
        },
        nullptr);
    // A free port: bound, released, taken by the server.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(probe);
    std::string error;
    if (!server->bind("127.0.0.1", port, error)) {
      std::fprintf(stderr, "cannot listen: %s\n", error.c_str());
      std::exit(2);
    }
    thread = std::thread([this] { server->serve(); });
    // A run that ends (libFuzzer's time limit, a fork job's end) stops the
    // server before the program's statics go: a loop still serving while
    // they are destroyed would crash at exit, which is no finding.
    std::atexit([] {
      WireServer& w = wire_instance();
      w.server->stop();
      if (w.thread.joinable()) w.thread.join();
      w.server.reset();  // joins the request threads still ending
    });
  }
  static WireServer& wire_instance();
};

WireServer& WireServer::wire_instance() {
  static WireServer* w = new WireServer();  // lives for the whole run
  return *w;
}

WireServer& wire() { return WireServer::wire_instance(); }

// Sends the request, closes the sending side and reads until the server
// closes: the server has dealt with the whole request by then.
void send_and_wait(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Hundreds of thousands of short connections to one port would use up the
  // loopback's source ports (each closed one waits in TIME_WAIT): the client
  // takes its source address in turn from 127.0.0.1 to 127.0.0.250, and a
  // connect() that still finds none free (EADDRNOTAVAIL) waits for one. That
  // is the machine, not the server.
  static std::atomic<unsigned> next_source{0};
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + next_source.fetch_add(1) % 250);
  ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  int tries = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // libFuzzer's timer signal can interrupt a connect() under way; it goes
    // on by itself and a later call says where it stands.
    if (errno == EISCONN) break;
    if (errno == EINTR || errno == EALREADY) {
      pollfd wait_for{fd, POLLOUT, 0};
      (void)::poll(&wait_for, 1, 1000);
      continue;
    }
    if (errno != EADDRNOTAVAIL || ++tries > 200) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      finding("the server does not accept");
    }
    ::usleep(10000);
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: a refusal
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  // Closed with a reset: a long run makes hundreds of thousands of these
  // connections, and closing them the usual way would leave each in
  // TIME_WAIT until the loopback's source ports ran out (connect() then
  // fails, which is no finding).
  const linger abort_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  ::close(fd);
}

// `part` appears in `whole` in order (not necessarily next to each other).
bool in_order_within(std::string_view part, std::string_view whole) {
  size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

void check_chunked(std::string_view chunks, bool with_length) {
  WireServer& w = wire();
  {
    std::lock_guard<std::mutex> lock(w.m);
    w.body.clear();
    w.read_ok = false;
    w.dispatched = false;
  }
  std::string head = "POST /fuzz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n";
  if (with_length) head += "Content-Length: " + std::to_string(chunks.size()) + "\r\n";
  send_and_wait(w.port, head + "\r\n" + std::string(chunks));
  std::lock_guard<std::mutex> lock(w.m);
  if (with_length && w.dispatched) finding("a request with two framings reached its handler");
  if (!w.read_ok) return;
  if (w.body.size() > chunks.size()) finding("a chunked body gave more bytes than were sent");
  if (!in_order_within(w.body, chunks)) finding("a chunked body gave bytes that were not sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] % 2 == 0) {
    check_head(rest, 1 + data[1] % 64);
  } else if (rest.size() <= 65536) {
    check_chunked(rest, data[1] & 1);
  }
  return 0;
}
