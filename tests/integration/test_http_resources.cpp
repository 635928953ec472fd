// What the running helper holds under hostile or heavy use: connections and
// threads, memory for bodies it refuses, thread starts that fail, the listen
// backlog, and no copy of a PIN left in its memory after a login.
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/http/http_server.hpp"
#include "http_fixture.hpp"
#include "raw_http.hpp"
#include "support/command.hpp"
#include "support/memory_scan.hpp"
#include "support/softhsm.hpp"
#include "support/test_ca.hpp"

using namespace quelvar;
using namespace quelvar::itest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

size_t thread_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A field of /proc/<pid>/status in KiB (VmHWM, VmSize).
size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Sends the head and then `body_bytes` of filler as fast as the helper takes
// them, stopping when it closes; returns the answer's status (0: none).
int send_big(const std::string& head, size_t body_bytes, bool chunked) {
  RawConn conn;
  if (!conn.connected()) return 0;
  conn.send(head);
  const std::string block(1 << 20, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
  for (size_t sent = 0; sent < body_bytes; sent += block.size()) {
    if (chunked && !conn.send(size_line)) break;
    if (!conn.send(block)) break;
    if (chunked && !conn.send("\r\n")) break;
  }
  auto a = conn.read_answer(5000);
  return a ? a->status : 0;
}

}  // namespace

TEST(HttpConnections, IdleConnectionsGiveWayAndThreadsEnd) {
  auto h = start_helper();
  ASSERT_TRUE(client().Get("/status"));
  const size_t baseline = thread_count(h->pid());

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConn>());
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(thread_count(h->pid()), baseline + 2) << "a connection without a request holds no thread";

  const auto start = std::chrono::steady_clock::now();
  auto c = client();
  auto r = c.Get("/status");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, 1s);

  idle.clear();
  c.stop();
  EXPECT_TRUE(wait_until([&] { return thread_count(h->pid()) <= baseline; }, 3s))
      << thread_count(h->pid()) << " threads, " << baseline << " before";
}

TEST(HttpConnections, BeyondTheCapOfBusyConnectionsA503) {
  // The cap lowered by the test hook; the real one is in the thousands.
  constexpr size_t kCap = 64;
  auto h = start_helper({{"HELPER_TEST_MAX_CONNECTIONS", std::to_string(kCap)}});
  std::vector<std::unique_ptr<RawConn>> busy;
  for (size_t i = 0; i < kCap; ++i) {
    busy.push_back(std::make_unique<RawConn>());
    busy.back()->send("GET /status HTTP/1.1\r\n");  // a request begun, not finished
  }
  std::this_thread::sleep_for(300ms);
  RawConn extra;
  const auto start = std::chrono::steady_clock::now();
  extra.send(request("GET /status HTTP/1.1"));
  auto a = extra.read_answer(2000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->count("X-Frame-Options"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // The busy ones are served as they finish.
  busy.front()->send("Host: 127.0.0.1:5099\r\n\r\n");
  auto served = busy.front()->read_answer();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  busy.clear();
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = client().Get("/status");
        return r && r->status == 200;
      },
      3s));
}

TEST(HttpConnections, ASlowHeadIsCutOff) {
  // The head time-out shortened by the test builds' hook, so the test does
  // not wait out the real one.
  constexpr int head_ms = 3000;
  auto h = start_helper({{"HELPER_TEST_HEAD_MS", std::to_string(head_ms)}});
  RawConn slow;
  const std::string head = request("GET /status HTTP/1.1", "X-Pad: " + std::string(200, 'p') + "\r\n");
  const auto start = std::chrono::steady_clock::now();
  // One byte every 100 ms: every read is quick, the head as a whole is not.
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    cut = !slow.send(head.substr(i, 1)) || slow.closed_by_peer(100);
  }
  EXPECT_TRUE(cut || slow.closed_by_peer(2000));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(head_ms + 2000));
  EXPECT_GE(took, std::chrono::milliseconds(head_ms - 500));
  EXPECT_NE(slow.pending().find("HTTP/1.1 408"), std::string::npos) << slow.pending();
}

TEST(HttpConnections, AFailedThreadStartRefusesOneConnectionOnly) {
  // The address space the idle helper needs, plus room for a few threads.
  size_t vm_kib = 0;
  {
    auto probe = start_helper();
    vm_kib = status_kib(probe->pid(), "VmSize");
    ASSERT_GT(vm_kib, 0u);
  }
  const std::string limit = "--as=" + std::to_string((vm_kib + 48 * 1024) * 1024);
  testsupport::HelperProcess h("/usr/bin/prlimit", {{"HELPER_PKCS11_MODULES", "/nonexistent/module.so"}}, {},
                               {limit, QUELVAR_HELPER_BIN});
  ASSERT_TRUE(h.wait_until_listening()) << h.output();

  std::vector<std::unique_ptr<RawConn>> held;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawConn>());
    // Each request holds a thread: its handler waits for a body that does
    // not come (a head alone costs no thread).
    held.back()->send(request("POST /encrypt HTTP/1.1", "Origin: " + kAllowed + "\r\nContent-Length: 1000\r\n"));
  }
  for (auto& c : held) {
    auto a = c->read_answer(300);
    if (a && a->status == 503) ++refused;
  }
  EXPECT_GT(refused, 0) << "the limit was never reached";
  EXPECT_TRUE(h.running()) << h.output();
  held.clear();
  // Threads are to be had again once the held connections end.
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = client().Get("/status");
        return r && r->status == 200;
      },
      5s));
  EXPECT_TRUE(h.running());
}

TEST(HttpConnections, RefusedBodiesAreNotHeldInMemory) {
  auto h = start_helper();
  const size_t before = status_kib(h->pid(), "VmHWM");
  const std::string plain = "Content-Type: text/plain\r\n";
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  auto go = [&](std::string head, size_t bytes, bool chunked, int expected) {
    senders.emplace_back([&, head, bytes, chunked, expected] {
      if (send_big(head, bytes, chunked) == expected) ++answered;
    });
  };
  for (int i = 0; i < 6; ++i)
    go(request("POST /status HTTP/1.1", plain + "Content-Length: 146800640\r\n"), 140u << 20, false, 405);
  go(request("POST /nope HTTP/1.1", plain + "Transfer-Encoding: chunked\r\n"), 400u << 20, true, 404);
  go(request("POST /sign-challenge HTTP/1.1", plain + "Origin: " + kForeign + "\r\nContent-Length: 209715200\r\n"),
     200u << 20, false, 403);
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered, 8);
  const size_t after = status_kib(h->pid(), "VmHWM");
  EXPECT_LT(after, before + 32 * 1024) << "peak RSS " << after << " KiB, " << before << " KiB at start";
  EXPECT_TRUE(h->running());
}

TEST(HttpConnections, ListenBacklogIsTheSystemMaximum) {
  auto h = start_helper();
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long somaxconn = 0;
  in >> somaxconn;
  ASSERT_GT(somaxconn, 0);
  // For a listening socket, ss shows the backlog as Send-Q.
  auto out = testsupport::run_command({"ss", "-ltnH", "sport = :5099"});
  std::istringstream fields(out.output);
  std::string state;
  long recv_q = -1, send_q = -1;
  fields >> state >> recv_q >> send_q;
  EXPECT_EQ(send_q, somaxconn) << out.output;
}

using testsupport::mappings_holding;

TEST(HttpMemory, NoCopyOfThePinAfterALogin) {
  SKIP_IF_NO_SOFTHSM();
  const std::string pin = "Qv7pin40921873";
  testsupport::SoftHsm hsm;
  hsm.add_token("Quelvar Test", pin);
  hsm.import("Quelvar Test", pin, testsupport::issue_cert({}), "01", "Firma");
  auto h = start_helper({{"HELPER_PKCS11_MODULES", testsupport::SoftHsm::module_path()}});
  {
    auto c = client();
    auto r = c.Post("/sign-challenge", origin(kAllowed),
                    nlohmann::json{{"nonce", "desafio-1"}, {"pin", pin}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mappings_holding(h->pid(), pin), std::vector<std::string>{}) << "after a login";

  // The same login with a chunked body, grown past its first buffer.
  const std::string padded = nlohmann::json{{"pin", pin}, {"nonce", "desafio-2"}, {"x", std::string(300000, 'p')}}.dump();
  {
    auto c = client();
    auto r = c.Post(
        "/sign-challenge", origin(kAllowed),
        [&](size_t offset, httplib::DataSink& sink) {
          if (offset < padded.size()) sink.write(padded.data() + offset, std::min<size_t>(8192, padded.size() - offset));
          if (offset + 8192 >= padded.size()) sink.done();
          return true;
        },
        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mappings_holding(h->pid(), pin), std::vector<std::string>{}) << "after a chunked login";
}

TEST(HttpConnections, NothingPastARefusedBodyIsRead) {
  auto h = start_helper();
  const std::string shutdown = request("POST /shutdown HTTP/1.1", "Content-Length: 0\r\n");
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    const size_t size = 160u << 20;  // past what is drained of a refused body
    RawConn conn;
    conn.send(request("POST /sign-challenge HTTP/1.1",
                      "Origin: " + kForeign + "\r\n" +
                          (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                   : "Content-Length: " + std::to_string(size) + "\r\n")));
    const std::string block(1 << 20, 'x');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
    bool open = true;
    for (size_t sent = 0; sent < size && open; sent += block.size())
      open = (!chunked || conn.send(size_line)) && conn.send(block) && (!chunked || conn.send("\r\n"));
    if (open && chunked) open = conn.send("0\r\n\r\n");
    if (open) conn.send(shutdown);
    auto a = conn.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(h->running()) << "a request after the refused body was served";
  }
}
