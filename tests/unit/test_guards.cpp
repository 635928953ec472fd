/*
 * Checks the limits a request meets before and while it is handled: rate limiting, component
 * availability, the Host check, response headers and body reading. Rate buckets, the clock,
 * availability and allowed origins are set through free functions and outlive a single call, so a
 * test puts them in a known state before asserting. The body tests instead feed Request from a
 * scripted source that controls announced length, piece size and early ending, then look at both
 * the outcome and how much was read.
 */
#include <gtest/gtest.h>

#include "helper/app/endpoints.hpp"
#include "helper/http/config.hpp"
#include "helper/http/http_app.hpp"
#include "helper/app/layers.hpp"

#include <algorithm>
#include <cstring>

using namespace quelvar::app;
using namespace quelvar::http;

namespace {
// Construction empties the rate buckets, so hits from an earlier test don't count. The installed
// lambda reads this object's `now` through `this`, so the destructor must unhook it before the
// object dies.
struct FakeClock {
  double now = 1000.0;
  FakeClock() {
    quelvar::http::testing::reset_rate_buckets();
    quelvar::http::testing::set_rate_clock([this] { return now; });
  }
  ~FakeClock() { quelvar::http::testing::set_rate_clock(nullptr); }
};

// Tries one request against a 60 s window and returns whether it was accepted. A refusal must also
// have filled the response with the 429 and its exact JSON.
bool hit(const std::string& key, int max = 10) {
  Response res;
  bool ok = _helper_rate_limit(key, max, 60, res);
  if (!ok) {
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(
        res.body,
        R"({"ok":false,"error":"Demasiados intentos. Esperá 1 minuto y probá de nuevo.","reason":"rate_limited"})");
  }
  return ok;
}
}  // namespace

TEST(RateLimiter, SlidingWindowAndRefusalsDoNotDelay) {
  FakeClock clock;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(hit("sign-challenge"));
    clock.now += 1;  // accepted at 1000..1009
  }
  EXPECT_FALSE(hit("sign-challenge"));  // the 11th within 60 s
  clock.now = 1059.5;
  EXPECT_FALSE(hit("sign-challenge"));  // refusals are not recorded...
  clock.now = 1060.0;                   // ...so the oldest (1000) leaves on time
  EXPECT_TRUE(hit("sign-challenge"));
  // The hit at 1060 took the freed place: 1001..1009 plus 1060 make ten again. At 1061 the one
  // from 1001 leaves.
  EXPECT_FALSE(hit("sign-challenge"));
  clock.now = 1061.0;
  EXPECT_TRUE(hit("sign-challenge"));
}

TEST(RateLimiter, EachEndpointHasItsOwnBudget) {
  FakeClock clock;
  // The clock stands still here, so all 30 hits share one instant and none can expire.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(hit("sign-pdf", 30));
  EXPECT_FALSE(hit("sign-pdf", 30));
  EXPECT_TRUE(hit("decrypt", 30));
}

TEST(ComponentGuard, FixedOrderAndMessage) {
  set_availability({false, false, false});
  Response res;
  // Asked for in a different order than the message lists them, which shows the order doesn't come
  // from the caller.
  EXPECT_FALSE(require_deps({"pdfsign", "crypto", "pkcs11"}, res));
  EXPECT_EQ(res.status, 503);
  auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body["ok"], false);
  const std::string msg = body["error"];
  // `rfind(prefix, 0)` can match only at position 0, so this is a starts-with test; what follows
  // the prefix is left open except for the final full stop.
  EXPECT_EQ(msg.rfind("Componentes no disponibles: PKCS#11 (token driver), OpenSSL (cifrado), qpdf (firma PDF). "
                      "Reinstale el helper desde ",
                      0),
            0u)
      << msg;
  EXPECT_EQ(msg.back(), '.');

  set_availability({false, true, false});
  EXPECT_EQ(missing_components({"pdfsign", "pkcs11"}),
            (std::vector<std::string>{"PKCS#11 (token driver)", "qpdf (firma PDF)"}));
  set_availability({true, true, true});
  Response ok;
  EXPECT_TRUE(require_deps({"pkcs11", "crypto", "pdfsign"}, ok));
}

TEST(HostCheck, OnlyLoopbackNamesOfTheHelperPort) {
  for (const char* h : {"127.0.0.1:5099", "localhost:5099", "[::1]:5099", "LOCALHOST:5099"})
    EXPECT_TRUE(host_allowed(h)) << h;
  for (const char* h : {"", "127.0.0.1", "localhost", "evil.example:5099", "127.0.0.1:5098", "127.0.0.2:5099",
                        "localhost.evil.example:5099"})
    EXPECT_FALSE(host_allowed(h)) << h;
}

TEST(SecurityHeaders, AllowedAndForeignOrigins) {
  set_allowed_origins({"http://127.0.0.1:5050"});
  for (const char* origin : {"http://127.0.0.1:5050", "http://127.0.0.1:5051", ""}) {
    SCOPED_TRACE(origin);
    RequestHead req;
    // The empty string stands for a request with no Origin header at all.
    if (*origin) req.headers.emplace("Origin", origin);
    Response res;
    // Set beforehand so that the check below proves removal, not mere absence.
    res.set_header("Server", "x");
    helper_security_headers(req, res);
    const bool allowed = std::string(origin) == "http://127.0.0.1:5050";
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_FALSE(res.has_header("Server"));
    EXPECT_EQ(res.has_header("Access-Control-Allow-Private-Network"), allowed);
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), allowed ? origin : "");
    EXPECT_FALSE(res.has_header("Access-Control-Allow-Credentials"));
  }
}

namespace {
// A body arriving in pieces of `piece` bytes, announced or chunked.
class PiecesSource : public BodySource {
 public:
  PiecesSource(std::string data, bool announced, size_t piece, std::optional<size_t> claim = std::nullopt)
      : data_(std::move(data)), announced_(announced), piece_(piece), claim_(claim) {}
  // A claim replaces the real size, but counts only when the body is announced.
  std::optional<size_t> length() const override {
    if (!announced_) return std::nullopt;
    return claim_.value_or(data_.size());
  }
  size_t read(char* dst, size_t n) override {
    // At the end of the data, a claim larger than what arrived means a lost connection; otherwise
    // 0 marks a normal end.
    if (at_ == data_.size()) {
      if (claim_ && *claim_ > data_.size()) throw BodyIncomplete();
      return 0;
    }
    // With pieces of 7000 and ample room in `dst`, 300000 bytes take 42 full reads and a last one
    // of 6000.
    const size_t k = std::min({n, piece_, data_.size() - at_});
    std::memcpy(dst, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  size_t read_so_far() const { return at_; }

 private:
  std::string data_;
  bool announced_;
  size_t piece_;
  std::optional<size_t> claim_;
  size_t at_ = 0;
};
}  // namespace

TEST(RequestBody, AnnouncedBodyFillsOneBufferOfItsLength) {
  RequestHead raw;
  const std::string data(300000, 'a');
  PiecesSource src(data, true, 7000);
  Request req(raw, src);
  std::string& body = req.body();
  EXPECT_EQ(body, data);
  EXPECT_EQ(body.capacity(), data.size());  // reserved once: never reallocated while filled
  EXPECT_TRUE(req.body_consumed());
  // A second call returns the same string, so references to it stay usable.
  EXPECT_EQ(&req.body(), &body);
}

TEST(RequestBody, LimitsAndBrokenBodies) {
  struct Case {
    const char* what;
    size_t size;
    bool announced;
    std::optional<size_t> claim;
    int expect;  // 0 body, 1 BodyTooLarge, 2 BodyIncomplete
    size_t max_read;
  };
  // Without an announced length, excess shows only once a byte past the limit is read, hence
  // BODY_LIMIT + 1; an announced excess is refused from the length alone, with 0 bytes read.
  const Case cases[] = {
      {"chunked at the limit", BODY_LIMIT, false, std::nullopt, 0, BODY_LIMIT},
      {"chunked one over", BODY_LIMIT + 1, false, std::nullopt, 1, BODY_LIMIT + 1},
      {"announced over, nothing read", 10, true, BODY_LIMIT + 1, 1, 0},
      {"announced, connection lost", 10, true, 20, 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestHead raw;
    PiecesSource src(std::string(c.size, 'b'), c.announced, 1 << 20, c.claim);
    Request req(raw, src);
    int got = 0;
    try {
      EXPECT_EQ(req.body().size(), c.size);
    } catch (const BodyTooLarge&) {
      got = 1;
    } catch (const BodyIncomplete&) {
      got = 2;
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_LE(src.read_so_far(), c.max_read);
    // A body that failed midway doesn't count as consumed, even if bytes were taken from the
    // source.
    EXPECT_EQ(req.body_consumed(), got == 0);
  }
}
