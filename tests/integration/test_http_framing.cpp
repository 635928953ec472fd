// How the helper frames requests on the wire: exact bytes in, the answers and
// the fate of the connection out. Bodies of refused requests are never read
// nor parsed as requests, refusals keep the status their guard chose, heads
// have limits, and a connection announced as closed is closed.
#include <sys/resource.h>

#include <thread>

#include "helper/app/endpoints.hpp"
#include "helper/http/http_app.hpp"
#include "http_fixture.hpp"
#include "raw_http.hpp"

using namespace quelvar;
using namespace quelvar::itest;
using namespace std::chrono_literals;

namespace {
// Complete field lines with their CRLF, ready to be joined with others in the second argument of
// request().
const std::string kAllowedField = "Origin: " + kAllowed + "\r\n";
const std::string kForeignField = "Origin: " + kForeign + "\r\n";

// Encodes the data as a single chunk with its size in hex, then the closing zero chunk: "{}"
// becomes "2\r\n{}\r\n0\r\n\r\n". The data must not be empty, as a size of 0 would already end the
// body and leave a second terminator behind it.
std::string chunked(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n0\r\n\r\n";
}

// One connection's worth of traffic: everything in bytes is sent in one go, then as many answers
// are read as there are statuses.
struct FramingCase {
  const char* what;
  // A std::string because some cases contain a NUL, where a plain literal would be cut off. Those
  // are built with an explicit length, which has to be kept in step with the text: "X-\0A: b\r\n"
  // is 9 bytes.
  std::string bytes;
  std::vector<int> statuses;  // the answers, in order
  // When false, the connection must still be open after the answers, so a needless close fails the
  // case too.
  bool closes;                // the helper ends the connection after them
};

// The cases share one helper, so none of them may end it or use up the login budget that later
// ones depend on. Where a case mixes several faults, the expected status also fixes which check
// wins: a foreign origin gives 403 even with 200 MiB announced, not 413.
std::vector<FramingCase> framing_cases() {
  // A complete, valid request without an Origin, which the helper would obey if it read it as one.
  // Placed inside or behind a refused body it serves as a tripwire: the helper ending shows that
  // body bytes were taken for a request.
  const std::string shutdown = request("POST /shutdown HTTP/1.1", "Content-Length: 0\r\n");
  return {
      // No Content-Length and no Transfer-Encoding: the body is empty.
      {"bodyless POST from a foreign page", request("POST /shutdown HTTP/1.1", kForeignField), {403}, false},
      {"bodyless POST to an endpoint", request("POST /sign-challenge HTTP/1.1", kAllowedField), {400}, false},
      {"Content-Length 0 then the next request",
       request("POST /status HTTP/1.1", "Content-Length: 0\r\n") + request("GET /status HTTP/1.1"), {405, 200}, false},
      {"pipelined requests answered in order",
       request("GET /status HTTP/1.1") + request("GET /nope HTTP/1.1") + request("GET /certs HTTP/1.1"),
       {200, 404, 200}, false},
      {"Content-Length together with chunked",
       request("POST /sign-challenge HTTP/1.1", kAllowedField + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") +
           chunked("{}"),
       {400}, true},
      {"Content-Length not a number", request("POST /sign-challenge HTTP/1.1", "Content-Length: abc\r\n") + "{}",
       {400}, true},
      {"Content-Length with a sign", request("POST /sign-challenge HTTP/1.1", "Content-Length: +2\r\n") + "{}",
       {400}, true},
      {"Content-Length twice", request("POST /sign-challenge HTTP/1.1", "Content-Length: 2\r\nContent-Length: 2\r\n") + "{}",
       {400}, true},
      {"Content-Length as a list", request("POST /sign-challenge HTTP/1.1", "Content-Length: 2, 2\r\n") + "{}", {400}, true},
      {"transfer coding other than chunked",
       request("POST /sign-challenge HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + chunked("{}"), {501}, true},
      {"compressed body", request("POST /sign-challenge HTTP/1.1", kAllowedField + "Content-Encoding: gzip\r\nContent-Length: 2\r\n") + "{}",
       {415}, true},
      {"TRACE on a known path", request("TRACE /status HTTP/1.1"), {405}, false},
      {"TRACE on an unknown path", request("TRACE /nope HTTP/1.1"), {404}, false},
      {"CONNECT", "CONNECT 127.0.0.1:5099 HTTP/1.1\r\nHost: 127.0.0.1:5099\r\n\r\n", {404}, false},
      {"request line too long", request("GET /" + std::string(9000, 'a') + " HTTP/1.1"), {414}, true},
      {"head too large", request("GET /status HTTP/1.1", "X-Big: " + std::string(40000, 'b') + "\r\n"), {431}, true},
      {"too many fields", [] {
         std::string f;
         // The fields are 9 to 11 bytes each, 1540 in all, far less than the oversized head of the
         // case before. So it is their number that brings the 431, not their size.
         for (int i = 0; i < 150; ++i) f += "X-F" + std::to_string(i) + ": 1\r\n";
         return request("GET /status HTTP/1.1", f);
       }(), {431}, true},
      {"obsolete line folding", request("GET /status HTTP/1.1", "X-A: 1\r\n  folded\r\n"), {400}, true},
      {"blank before the colon", "GET /status HTTP/1.1\r\nHost : 127.0.0.1:5099\r\n\r\n", {400}, true},
      {"Host twice", request("GET /status HTTP/1.1", "Host: 127.0.0.1:5099\r\n"), {400}, true},
      // NUL is no token character, and HTTP/1.1 needs its Host.
      {"NUL in the method", std::string("GE\0T /status HTTP/1.1\r\nHost: 127.0.0.1:5099\r\n\r\n", 47), {400}, true},
      {"NUL in a field name", request("GET /status HTTP/1.1", std::string("X-\0A: b\r\n", 9)), {400}, true},
      {"NUL ending the Host field's name",
       std::string("GET /status HTTP/1.1\r\nHost\0: evil.example\r\nHost: 127.0.0.1:5099\r\n\r\n", 67), {400}, true},
      {"HTTP/1.1 without Host", "GET /status HTTP/1.1\r\n\r\n", {400}, true},
      {"HTTP/2 on the wire", "GET /status HTTP/2.0\r\nHost: 127.0.0.1:5099\r\n\r\n", {505}, true},
      {"bare LF line ends", "GET /status HTTP/1.1\nHost: 127.0.0.1:5099\n\n", {200}, false},
      {"HTTP/1.0 closes after the answer", "GET /status HTTP/1.0\r\nHost: 127.0.0.1:5099\r\n\r\n", {200}, true},
      {"Connection: close is honoured", request("GET /status HTTP/1.1", "Connection: close\r\n"), {200}, true},
      {"absolute-form target", "GET http://127.0.0.1:5099/status HTTP/1.1\r\nHost: 127.0.0.1:5099\r\n\r\n", {200}, false},
      {"absolute-form target naming another host",
       "GET http://evil.example:5099/status HTTP/1.1\r\nHost: 127.0.0.1:5099\r\n\r\n", {403}, true},
      // Refused requests: the status is the guard's, the body is not read,
      // and nothing after it is taken for a request.
      {"foreign page, 200 MiB announced", request("POST /sign-challenge HTTP/1.1", kForeignField + "Content-Length: 209715200\r\n") +
           std::string(100000, 'x'),
       {403}, true},
      {"foreign page, body hiding a /shutdown",
       request("POST /sign-challenge HTTP/1.1", kForeignField + "Content-Length: " + std::to_string(shutdown.size()) + "\r\n") +
           shutdown + shutdown,
       {403}, true},
      {"foreign page, chunked body hiding a /shutdown",
       request("POST /sign-challenge HTTP/1.1", kForeignField + "Transfer-Encoding: chunked\r\n") + chunked(shutdown) + shutdown,
       {403}, true},
      {"POST to a GET endpoint with 140 MiB announced",
       request("POST /status HTTP/1.1", "Content-Length: 146800640\r\nContent-Type: text/plain\r\n") + std::string(100000, 'x'),
       {405}, true},
      {"PUT to an unknown path, chunked", request("PUT /nope HTTP/1.1", "Transfer-Encoding: chunked\r\n") + chunked(shutdown),
       {404}, true},
      {"over the body limit announced", request("POST /sign-challenge HTTP/1.1", kAllowedField + "Content-Length: 52428801\r\n"),
       {413}, true},
      {"foreign Host", "GET /status HTTP/1.1\r\nHost: evil.example:5099\r\n\r\n", {403}, true},
      // 100 Continue only for a request that will read its body.
      {"Expect from a foreign page", request("POST /sign-challenge HTTP/1.1", kForeignField + "Expect: 100-continue\r\nContent-Length: 2\r\n"),
       {403}, true},
      {"Expect with a body over the limit",
       request("POST /sign-challenge HTTP/1.1", kAllowedField + "Expect: 100-continue\r\nContent-Length: 60000000\r\n"), {413}, true},
      {"Expect something else", request("POST /sign-challenge HTTP/1.1", "Expect: magic\r\nContent-Length: 2\r\n") + "{}", {417}, true},
  };
}
}  // namespace

// Each case gets a connection of its own, because many end with the helper closing it.
TEST(HttpFraming, RequestsOnTheWire) {
  auto h = start_helper();
  for (const auto& c : framing_cases()) {
    SCOPED_TRACE(c.what);
    RawConn conn;
    ASSERT_TRUE(conn.connected());
    if (!h->running()) break;
    const auto start = std::chrono::steady_clock::now();
    conn.send(c.bytes);
    for (int expected : c.statuses) {
      auto a = conn.read_answer();
      if (!a) {
        // Leaves only the answer loop; the time and the state of the connection are still checked
        // for this case.
        ADD_FAILURE() << "no answer; got: " << conn.pending().substr(0, 300);
        break;
      }
      EXPECT_EQ(a->status, expected) << a->head;
      // One framing of our own: a single Connection field, never Keep-Alive.
      EXPECT_LE(a->count("Connection"), 1) << a->head;
      EXPECT_EQ(a->count("Keep-Alive"), 0) << a->head;
      // Exactly one length per answer is what lets pipelined answers be told apart on a connection
      // that stays open.
      EXPECT_EQ(a->count("Content-Length"), 1) << a->head;
      EXPECT_EQ(a->count("X-Frame-Options"), 1) << a->head;
      EXPECT_EQ(a->count("Server"), 0) << a->head;
      if (a->status == 403 || a->status == 413) {
        EXPECT_EQ(nlohmann::json::parse(a->body, nullptr, false)["ok"], false) << a->body;
      }
    }
    // Covers all answers of the case. Several announce bytes that are not sent, and a helper that
    // waited for them would get here late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "answered only after a time-out";
    if (c.closes) {
      EXPECT_TRUE(conn.closed_by_peer(3000));
      // Nothing may follow the expected answers: a second one would mean that part of the refused
      // body had been served as a request.
      EXPECT_EQ(conn.pending(), "") << "answers after the refusal";
    } else {
      // An open connection cannot be proved, only watched for a while, here 300 ms.
      EXPECT_FALSE(conn.closed_by_peer(300));
    }
    // A zero wait takes just what has already arrived, so this costs no time when, as expected,
    // nothing is left.
    for (auto a = conn.read_answer(0); a; a = conn.read_answer(0)) ADD_FAILURE() << "extra answer " << a->head;
  }
  // A shutdown is answered before the process ends, so a hidden one from the last cases would need
  // a moment to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(h->running()) << "a /shutdown hidden in a refused body was served";
}

TEST(HttpFraming, RefusalsCarryTheirOwnStatus) {
  auto h = start_helper();
  // A 413 or a Host-check 403 says "Connection: close" once and closes.
  for (const auto& bytes : {request("POST /sign-challenge HTTP/1.1", kAllowedField + "Content-Length: 52428801\r\n"),
                            std::string("GET /status HTTP/1.1\r\nHost: evil.example\r\n\r\n")}) {
    RawConn conn;
    conn.send(bytes);
    auto a = conn.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->count("Connection"), 1) << a->head;
    // The line ends on both sides pin the whole field, so a value such as "close, x" would not
    // match.
    EXPECT_NE(a->head.find("\r\nConnection: close\r\n"), std::string::npos) << a->head;
  }
  // Once ten logins reached the token, the 11th call of the window, with a
  // large body, is a 429 with its own body, answered before the body is read.
  const std::string login = R"({"nonce": "n", "pin": "1"})";
  // A body of "{}" is answered 400 for missing data, so each login carries a nonce and a pin to
  // get as far as the token, which is what the budget counts. The logins themselves may fail; they
  // only must not be limited yet.
  for (int i = 0; i < 10; ++i) {
    RawConn conn;
    conn.send(request("POST /sign-challenge HTTP/1.1",
                      kAllowedField + "Content-Length: " + std::to_string(login.size()) + "\r\n") +
              login);
    auto a = conn.read_answer();
    ASSERT_TRUE(a);
    // Stops the test, since a limit that strikes early would make the 429 below prove nothing.
    ASSERT_NE(a->status, 429) << i;
  }
  RawConn conn;
  // Announces 200 MiB but sends 1 MiB. The announced size is also over the 50 MiB body limit, so a
  // 429 rather than a 413 shows that the rate limit is checked first.
  conn.send(request("POST /sign-challenge HTTP/1.1", kAllowedField + "Content-Length: 209715200\r\n") +
            std::string(1 << 20, ' '));
  auto a = conn.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(a->body, R"({"ok":false,"error":"Demasiados intentos. Esperá 1 minuto y probá de nuevo.","reason":"rate_limited"})");
  // With most of the announced body outstanding, the connection cannot carry another request and
  // has to end.
  EXPECT_TRUE(conn.closed_by_peer());
}

// The head goes out alone and the body only after the 100, as a client that sends Expect does. The
// interim answer is read like any other, so the final status comes with the second read.
TEST(HttpFraming, ContinueOnlyOnceTheBodyIsWanted) {
  auto h = start_helper();
  RawConn conn;
  conn.send(request("POST /sign-challenge HTTP/1.1", kAllowedField + "Expect: 100-continue\r\nContent-Length: 2\r\n"));
  auto cont = conn.read_answer();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  conn.send("{}");
  auto a = conn.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  // The body parses but has neither nonce nor pin. This particular message shows that the two
  // bytes sent after the 100 were really read.
  EXPECT_EQ(nlohmann::json::parse(a->body)["error"], "Faltan datos");
}

TEST(HttpFraming, RangeIsIgnored) {
  auto h = start_helper();
  auto c = client();
  auto r = c.Get("/status", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("Content-Range"));
  // The first ten bytes alone would not parse as JSON, so this fails if the body was cut even
  // though the status is 200.
  EXPECT_EQ(json_of(r)["ok"], true) << r->body;
}

// The reply forms endpoints use, through the server in this process: a
// fixed-length content provider sending a large answer from two buffers
// (with no status set, which means 200), and one that fails half-way (the connection ends instead of a short answer
// passing for a whole one).
TEST(HttpReplies, ContentProviderSendsExactlyTheAnnouncedBytes) {
  // Static because the server thread outlives this function and the handlers keep using both
  // buffers. The sizes are 3145728 and 2097152 bytes, 5242880 together.
  static const std::string first(3 << 20, 'a'), second(2 << 20, 'b');
  static auto* app = new http::HttpApp();  // serves until the test program ends
  app->install(app::helper_endpoints({
      {"/status",
       [](http::Request&, http::Response& res) {
         res.set_content_provider(first.size() + second.size(), "application/pdf",
                                  [](size_t offset, size_t length, http::DataSink& sink) {
                                    // The offset counts over both buffers as one body. Offset
                                    // 3145728 is no longer inside the first, so it selects the
                                    // second at position 0.
                                    const std::string& part = offset < first.size() ? first : second;
                                    const size_t at = offset < first.size() ? offset : offset - first.size();
                                    // A call may write less than it was asked for: at most 700000
                                    // bytes, and not past the end of the current buffer. With
                                    // length large enough, the first buffer takes four full pieces
                                    // and one of 345728, the second two full ones and one of
                                    // 697152. The smallest of the three limits also keeps the
                                    // total at the announced length.
                                    return sink.write(part.data() + at, std::min(length, std::min<size_t>(part.size() - at, 700000)));
                                  });
       }},
      {"/slots",
       [](http::Request&, http::Response& res) {
         // No length: streamed until done, the connection's end closing it.
         res.set_content_provider("text/plain", [](size_t offset, http::DataSink& sink) {
           // Writes at offsets 0, 1000 and 2000, the same first 1000 bytes each time; at 3000
           // done() marks the end, which no length announced.
           if (offset < 3000) return sink.write(second.data(), 1000);
           sink.done();
           return true;
         });
       }},
      {"/certs",
       [](http::Request&, http::Response& res) {
         res.set_content_provider(1000, "application/pdf", [](size_t offset, size_t, http::DataSink& sink) {
           // The first call delivers 500 of the 1000 bytes promised, and the second gives up by
           // returning false. By then the head with its 200 has been sent, so no error status is
           // possible any more.
           if (offset >= 500) return false;
           return sink.write(first.data(), 500);
         });
       }},
  }));
  std::string error;
  // From here on the port belongs to this process until it ends, so a test run after this one in
  // the same process could not start a helper on 5099.
  ASSERT_TRUE(app->bind(5099, error)) << error;
  // Listening blocks, so it gets a thread of its own, detached because nothing stops it. The
  // lambda needs no capture as app is static.
  std::thread([] { app->listen_after_bind(); }).detach();

  auto c = client();
  auto r = c.Get("/status");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(first.size() + second.size()));
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 5 MiB.
  EXPECT_TRUE(r->body == first + second);
  expect_security_headers(*r);

  auto streamed = client().Get("/slots");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, second.substr(0, 1000) + second.substr(0, 1000) + second.substr(0, 1000));

  RawConn conn;
  conn.send(request("GET /certs HTTP/1.1"));
  // read_answer yields nothing when fewer bytes arrive than Content-Length announced, and what did
  // arrive stays in pending() for the check of the status line.
  EXPECT_FALSE(conn.read_answer()) << "a short answer passed for a whole one";
  EXPECT_TRUE(conn.closed_by_peer());
  EXPECT_EQ(conn.pending().substr(0, 12), "HTTP/1.1 200");
}
